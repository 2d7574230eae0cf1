// Injected at document start by the program under test (TAVELO_BENCH_FIRST_PAINT).
// "Painted" means: the body shows text, and two more frames have gone by, so
// the frame that carried that text has reached the screen.
(function () {
  function nextFrame(callback) {
    window.requestAnimationFrame(callback);
  }

  function hasContent() {
    return !!(document.body && document.body.innerText.trim().length > 0);
  }

  function report() {
    window.webkit.messageHandlers.benchFirstPaint.postMessage('painted');
  }

  function waitForContent() {
    if (hasContent()) {
      nextFrame(function () { nextFrame(report); });
    } else {
      nextFrame(waitForContent);
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', waitForContent, { once: true });
  } else {
    waitForContent();
  }
})();
