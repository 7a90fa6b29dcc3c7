import { configure } from 'mobx';

// Every message from the back end is applied as it comes, so a handler's requests and the stores' merge rules see
// them in order; what observes the stores (the screens' redrawing among them) reacts at most once per frame, so a
// burst of thousands of pushes is drawn a few times rather than once per push.
export function reactPerFrame(nextFrame: (fn: () => void) => void): void {
  let scheduled = false;
  configure({
    reactionScheduler: (run) => {
      if (scheduled) return;
      scheduled = true;
      nextFrame(() => {
        scheduled = false;
        run();
      });
    },
  });
}
