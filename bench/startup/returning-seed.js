// Seeding run for the bench's returning start: injected at document start, it lets the shell's
// first start on a fresh home run as a new user's does, up to the welcome note painted in the
// main pane, then waits for the page to store what it wrote and posts "seeded" so the shell
// quits. The timed run that follows in the same home is a returning user's start.
(function () {
  // The seeded flag and the welcome note's database are written right after the note shows.
  var STORE_WAIT_MS = 1500;

  function welcomeShown() {
    var heading = document.querySelector('.page-pane .preview article h1');
    return !!(heading && heading.textContent.trim().length > 0);
  }

  function poll() {
    if (!welcomeShown()) return window.requestAnimationFrame(poll);
    setTimeout(function () {
      window.webkit.messageHandlers.benchFirstPaint.postMessage('seeded');
    }, STORE_WAIT_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', poll, { once: true });
  else poll();
})();
