// The yardstick of the s2 decode benchmark: the Debian-packaged Go S2 reader decoding the same
// streams, on one thread. Usage: s2ref PASSES FILE:LENGTH...
// Prints the SHA-1 and length of each decoded stream, then the nanoseconds one pass over all
// streams took on average, after a first pass that is not timed.
package main

import (
	"bytes"
	"crypto/sha1"
	"fmt"
	"io"
	"os"
	"runtime"
	"strconv"
	"strings"
	"time"

	"github.com/klauspost/compress/s2"
)

type stream struct {
	name   string
	data   []byte
	length int
}

func main() {
	runtime.GOMAXPROCS(1)
	passes, err := strconv.Atoi(os.Args[1])
	if err != nil || passes < 1 {
		fail("passes: %v", os.Args[1])
	}
	var streams []stream
	for _, arg := range os.Args[2:] {
		i := strings.LastIndexByte(arg, ':')
		n, err := strconv.Atoi(arg[i+1:])
		if i < 0 || err != nil {
			fail("not FILE:LENGTH: %s", arg)
		}
		data, err := os.ReadFile(arg[:i])
		if err != nil {
			fail("%v", err)
		}
		streams = append(streams, stream{arg[:i], data, n})
	}
	// The reference at its best: one reader, reset for every stream, keeping its buffers, and
	// each stream's output buffer made once (a fresh one per pass costs it more in collection and
	// zeroing than decoding some streams does).
	dec := s2.NewReader(nil)
	outs := make([][]byte, len(streams))
	for i, s := range streams {
		outs[i] = make([]byte, s.length)
	}
	pass := func(check bool) {
		for i, s := range streams {
			dec.Reset(bytes.NewReader(s.data))
			out := outs[i]
			if _, err := io.ReadFull(dec, out); err != nil {
				fail("%s: %v", s.name, err)
			}
			var one [1]byte
			if n, err := dec.Read(one[:]); n != 0 || err != io.EOF {
				fail("%s: longer than %d bytes", s.name, s.length)
			}
			if check {
				fmt.Printf("%x %d %s\n", sha1.Sum(out), len(out), s.name)
			}
		}
	}
	pass(true)
	start := time.Now()
	for i := 0; i < passes; i++ {
		pass(false)
	}
	fmt.Printf("ns_per_pass %d\n", time.Since(start).Nanoseconds()/int64(passes))
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "s2ref: "+format+"\n", args...)
	os.Exit(1)
}
