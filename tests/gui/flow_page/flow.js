// A page that draws prints slowly (1 ms each, and 10 s for the one from "STALL"), records the size
// of every print it gets and tells the native side how far it has come every 25 prints.
(function () {
  'use strict';
  var b = window.bridge;
  var got = [];
  function busy(ms) {
    var end = Date.now() + ms;
    while (Date.now() < end) { /* drawing */ }
  }
  window.flowReport = function () { return got; };
  b.listen('trade-update', function (e) {
    var p = e.payload;
    got.push(p.size);
    busy(p.exchange === 'STALL' ? 10000 : 1);
    if (got.length % 25 === 0) b.invoke('seen', { n: got.length }).catch(function () {});
  }).then(function () { return b.invoke('ready'); });
})();
