// Injected at document start by the program under test (TAVELO_BENCH_FIRST_PAINT).
// "Painted" means: the body shows text (and, with TAVELO_BENCH_WAIT_FOR_TREE set
// by a line put before this script, the note tree shows rows; with
// TAVELO_BENCH_WAIT_FOR_PANE = 'welcome' the main pane shows the welcome note's
// heading, with 'content' it shows any text), and two more frames have gone
// by, so the frame that carried them has reached the screen.  The message
// carries the page's own timings (milliseconds from its time origin) for the
// bench's phase table; a program may ignore it.
(function () {
  var marks = { 'document-start': performance.now() };

  function nextFrame(callback) {
    window.requestAnimationFrame(callback);
  }

  // A run that starts on seeded notes counts its first paint only once the note tree shows
  // rows too: text of the frame alone could come frames before the tree.
  var waitForTree = typeof TAVELO_BENCH_WAIT_FOR_TREE !== 'undefined' && TAVELO_BENCH_WAIT_FOR_TREE;
  // A start counts once its main pane shows what the user came for, not only the sidebar.
  var waitForPane = typeof TAVELO_BENCH_WAIT_FOR_PANE !== 'undefined' ? TAVELO_BENCH_WAIT_FOR_PANE : null;

  function paneShown() {
    if (waitForPane === 'welcome') {
      var heading = document.querySelector('.page-pane .preview article h1');
      return !!(heading && heading.textContent.trim().length > 0);
    }
    var pane = document.querySelector('.page-pane');
    return !!(pane && pane.innerText.trim().length > 0);
  }

  function hasContent() {
    if (waitForTree && !document.querySelector('[role="tree"] [role="treeitem"]')) return false;
    if (waitForPane && !paneShown()) return false;
    return !!(document.body && document.body.innerText.trim().length > 0);
  }

  function timings() {
    var nav = performance.getEntriesByType('navigation')[0];
    if (nav) {
      marks['html-received'] = nav.responseEnd;
      marks['dom-interactive'] = nav.domInteractive;
    }
    var scripts = performance.getEntriesByType('resource').filter(function (entry) {
      return /\.m?js(\?|$)/.test(entry.name);
    });
    scripts.forEach(function (entry) {
      if (!marks['first-script'] || entry.startTime < marks['first-script']) marks['first-script'] = entry.startTime;
      if (!marks['last-script'] || entry.responseEnd > marks['last-script']) marks['last-script'] = entry.responseEnd;
    });
    return JSON.stringify({ timeOrigin: performance.timeOrigin, marks: marks });
  }

  function report() {
    marks.painted = performance.now();
    window.webkit.messageHandlers.benchFirstPaint.postMessage(timings());
  }

  function waitForContent() {
    if (hasContent()) {
      marks.content = performance.now();
      nextFrame(function () { nextFrame(report); });
    } else {
      nextFrame(waitForContent);
    }
  }

  // When text first reaches the DOM, seen without forcing a layout; "content" is
  // when a frame callback first finds it shown, which can be much later when the
  // first frames are slow.
  function hasTextNode() {
    if (!document.body) return false;
    var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      var parent = node.parentNode && node.parentNode.nodeName;
      if (parent !== 'SCRIPT' && parent !== 'STYLE' && node.nodeValue.trim().length > 0) return true;
    }
    return false;
  }
  // "tree-in-dom": when the shell's note tree first shows rows (the bare page has none).
  var watcher = new MutationObserver(function () {
    if (!marks['content-in-dom'] && hasTextNode()) marks['content-in-dom'] = performance.now();
    if (!marks['tree-in-dom'] && document.querySelector('[role="tree"] [role="treeitem"]')) {
      marks['tree-in-dom'] = performance.now();
    }
    if (marks['content-in-dom'] && marks['tree-in-dom']) watcher.disconnect();
  });
  watcher.observe(document, { childList: true, subtree: true, characterData: true });

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', function () {
      marks['dom-content-loaded'] = performance.now();
      waitForContent();
    }, { once: true });
  } else {
    waitForContent();
  }
})();
