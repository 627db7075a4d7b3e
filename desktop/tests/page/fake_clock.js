// A frozen clock for the page tests: Date.now() stands still until __clock.advance(ms).
(function () {
  var base = Date.now();
  var offset = 0;
  Date.now = function () { return base + offset; };
  window.__clock = { advance: function (ms) { offset += ms; } };
})();
