import { Fragment, type ReactElement, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';

// A list of any length that keeps in the page only the rows in view and a margin of one and a half screens on either
// side.
// The rows not drawn are stood in for by two spacers of their height: a row's measured height once it was drawn, a
// guess before. The spacers are siblings of the rows, not padding of the list, so the browser's scroll anchoring
// keeps the rows in view still when rows drawn above them turn out taller or shorter than estimated.
//
// `render` gives one element per item (the spacers and rows are the list's children, in order).
export interface WindowedProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  render: (item: T) => ReactElement;
  // A row's height before any was measured.
  estimate: (item: T) => number;
  className?: string;
  testid?: string;
}

// The margin drawn beyond each edge of the view, at least this many pixels.
const MIN_MARGIN = 900;
// The margin in heights of the view.
const MARGIN = 1.5;

// The nearest ancestor that scrolls vertically (the page's content pane), or the document's.
function scrollerOf(el: HTMLElement): HTMLElement {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === 'auto' || o === 'scroll') return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

// The rows' heights: one guess for every row not measured yet, and a Fenwick tree of how far each measured row is
// from it. Making it costs two zeroed arrays, and a row's top, a height's change and the row at a given height each
// cost O(log n), so neither opening, scrolling nor a row measured walks the whole list.
class Sizes {
  private readonly d: Float64Array;
  private readonly t: Float64Array;
  private readonly seen: Uint8Array;
  // How many measured rows have each height (in the layout's 1/64 pixel).
  private readonly tally = new Map<number, number>();

  constructor(
    readonly n: number,
    readonly guess: number,
  ) {
    this.d = new Float64Array(n);
    this.t = new Float64Array(n + 1);
    this.seen = new Uint8Array(n);
  }

  measured(i: number): boolean {
    return this.seen[i] === 1;
  }

  // The height most rows measured have, the next list's guess (an opened folder among closed ones moves it not).
  common(): number | null {
    let best: number | null = null;
    let most = 0;
    for (const [h, k] of this.tally) {
      if (k > most) {
        best = h;
        most = k;
      }
    }
    return best;
  }

  // Row i measured at v; whether that changed its height by enough to draw the list again.
  set(i: number, v: number): boolean {
    if (this.seen[i] === 0) {
      this.seen[i] = 1;
      const r = Math.round(v * 64) / 64;
      this.tally.set(r, (this.tally.get(r) ?? 0) + 1);
    }
    const diff = v - this.guess - this.d[i];
    if (diff === 0) return false;
    this.d[i] += diff;
    for (let k = i + 1; k <= this.n; k += k & -k) this.t[k] += diff;
    // Less than half a pixel moves nothing on screen: not worth drawing again for.
    return Math.abs(diff) > 0.5;
  }

  // The top of row i: the heights of the rows before it.
  top(i: number): number {
    let s = i * this.guess;
    for (let k = i; k > 0; k -= k & -k) s += this.t[k];
    return s;
  }

  // The row that holds height y: the last one whose top is at or above it.
  indexAt(y: number): number {
    let pos = 0;
    let acc = 0;
    let step = 1;
    while (step * 2 <= this.n) step *= 2;
    for (; step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= this.n && next * this.guess + acc + this.t[next] <= y) {
        pos = next;
        acc += this.t[next];
      }
    }
    return Math.min(pos, this.n - 1);
  }
}

export function Windowed<T>({ items, keyOf, render, estimate, className, testid }: WindowedProps<T>): ReactElement {
  const listRef = useRef<HTMLUListElement>(null);
  const scrollerRef = useRef<HTMLElement | null>(null);
  const resized = useRef(false);
  // Nothing is drawn before the list knows where it is in the view.
  const [range, setRange] = useState<[number, number]>([0, 0]);
  const [, redraw] = useState(0);
  const n = items.length;
  // A new list of items starts from the height most rows of the one before measured, or the estimate of its first row.
  const guess = useRef<number | null>(null);
  const sizes = useMemo(() => new Sizes(n, guess.current ?? (n > 0 ? estimate(items[0]) : 0)), [items]);

  const first = Math.min(range[0], n);
  const last = Math.min(Math.max(range[1], first), n);

  // The rows that the view and `share` of its margins cover now.
  const rowsFor = (share: number): [number, number] => {
    const list = listRef.current;
    if (!list || n === 0) return [0, 0];
    const scroller = scrollerRef.current ?? (scrollerRef.current = scrollerOf(list));
    const view = scroller.getBoundingClientRect();
    const top = view.top - list.getBoundingClientRect().top;
    const height = scroller.clientHeight || window.innerHeight;
    const margin = Math.max(height * MARGIN, MIN_MARGIN) * share;
    const from = top - margin;
    const to = top + height + margin;
    const total = sizes.top(n);
    if (to <= 0 || from >= total) return [0, 0];
    return [sizes.indexAt(Math.max(from, 0)), sizes.indexAt(Math.min(to, total)) + 1];
  };

  // The rows drawn change only once the view came within a third of the margin of their edge: most frames of a
  // scroll then change nothing in the page, and the few that do draw a margin's worth of rows at once.
  const follow = (sync: boolean) => {
    const [c, d] = rowsFor(1 / 3);
    if (c >= first && d <= last) return;
    const [a, b] = rowsFor(1);
    if (a === first && b === last) return;
    // Drawn before the frame that scrolled is painted, so the margin is never seen empty.
    if (sync) flushSync(() => setRange([a, b]));
    else setRange([a, b]);
  };
  const followLatest = useRef(follow);
  followLatest.current = follow;

  // After each drawing: the drawn rows' heights, then the rows the view wants.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    // A row's height is the distance to the next child's top, so that its margins count. Rows measured since the
    // items last changed are measured again only when something in the list changed size.
    const all = resized.current;
    resized.current = false;
    let changed = false;
    for (let i = first; i < last; i++) {
      if (!all && sizes.measured(i)) continue;
      const el = list.children[i - first + 1] as HTMLElement | undefined;
      const next = list.children[i - first + 2] as HTMLElement | undefined;
      if (!el || !next) break;
      if (sizes.set(i, next.getBoundingClientRect().top - el.getBoundingClientRect().top)) changed = true;
    }
    guess.current = sizes.common() ?? guess.current;
    if (changed) redraw((t) => t + 1);
    else follow(false);
  });

  // Scrolling, a resized window, and rows that change height while drawn (an opened folder inside a row, an error
  // text that came).
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const scroller = scrollerRef.current ?? (scrollerRef.current = scrollerOf(list));
    const onScroll = () => followLatest.current(true);
    const onResize = () => followLatest.current(false);
    scroller.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    // Drawn again on the next frame: changing sizes inside the observer's own callback would make it report again.
    let frame = 0;
    const observer =
      typeof ResizeObserver === 'function'
        ? new ResizeObserver(() => {
            if (frame !== 0) return;
            frame = requestAnimationFrame(() => {
              frame = 0;
              resized.current = true;
              redraw((t) => t + 1);
            });
          })
        : null;
    observer?.observe(list);
    return () => {
      scroller.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
      observer?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, []);

  const rows: ReactElement[] = [];
  for (let i = first; i < last; i++) rows.push(<Fragment key={keyOf(items[i])}>{render(items[i])}</Fragment>);
  return (
    <ul ref={listRef} className={className} data-testid={testid}>
      <li className="windowed-spacer" aria-hidden="true" style={{ height: sizes.top(first) }} />
      {rows}
      <li className="windowed-spacer" aria-hidden="true" style={{ height: sizes.top(n) - sizes.top(last) }} />
    </ul>
  );
}
