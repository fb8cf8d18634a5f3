// Drives the checks of the bridge test from inside the page and reports what it saw.
(function () {
  'use strict';
  var b = window.bridge;
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  var caught = function (p) { return p.then(function () { return null; }, function (e) { return e; }); };

  function frameReport() {
    return new Promise(function (resolve) {
      window.addEventListener('message', function (e) {
        if (typeof e.data === 'string' && e.data.indexOf('frame-report:') === 0) {
          resolve(JSON.parse(e.data.slice('frame-report:'.length)));
        }
      });
      setTimeout(function () { resolve('frame never reported'); }, 5000);
    });
  }

  async function main() {
    var r = {};
    var tick = 'tick:' + await b.invoke('role');
    // Emitted by the native side before this page existed; each arrives once its listener does.
    r.early = {};
    for (var name of ['latest', 'list', 'unruled']) {
      var got = r.early[name] = [];
      await b.listen('early:' + name, function (ev) { this.push(ev.payload.n); }.bind(got));
    }
    r.early = JSON.parse(JSON.stringify(r.early));
    r.size = [window.innerWidth, window.innerHeight];
    r.inlineRan = window.inlineRan === true;
    var injected = document.createElement('script');
    injected.textContent = 'window.injectedRan = true;';
    document.body.appendChild(injected);
    r.injectedRan = window.injectedRan === true;
    r.utf8 = document.getElementById('mark').textContent.charCodeAt(0) === 0x2502 && '│'.charCodeAt(0) === 0x2502;
    r.styled = getComputedStyle(document.body).backgroundColor;

    r.echo = await b.invoke('echo', { fooBar: 1, apiKey: 'k', nested: { aB: [1, 2.5, 'x'] } });
    r.echoNoArgs = await b.invoke('echo');
    r.fail = await caught(b.invoke('fail'));
    r.unknown = await caught(b.invoke('nope'));
    r.otherCase = await caught(b.invoke('ECHO'));

    var ticks = [];
    var unlisten = await b.listen(tick, function (ev) { ticks.push(ev.payload); });
    var others = [];
    await b.listen(tick, function (ev) { others.push(ev.payload.n); });
    await b.invoke('start_ticks', { count: 3 });
    r.ticks = ticks.slice();
    r.secondListener = others.slice();
    unlisten();
    await b.invoke('start_ticks', { count: 2 });
    r.ticksAfterUnlisten = ticks.length;
    r.secondAfterUnlisten = others.length;

    r.title = await b.invoke('shell:window.title');
    r.setTitle = await caught(b.invoke('shell:window.set_title', { title: 'changed' }));
    r.titleAfter = await b.invoke('shell:window.title');
    r.setSize = await caught(b.invoke('shell:window.set_size', { width: 100, height: 100 }));
    await sleep(200);
    r.sizeAfter = [window.innerWidth, window.innerHeight];
    r.unknownOp = await caught(b.invoke('shell:nothing.here'));

    var report = frameReport();
    var frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.src = 'frame.html';
    document.body.appendChild(frame);
    r.frame = await report;
    await sleep(300);
    r.origin = location.origin;

    var away = await b.invoke('foreign_url');
    location.href = away;
    await sleep(500);
    r.location = location.href;
    await b.invoke('report', r);
  }

  main().catch(function (e) { b.invoke('report', { error: String(e) }); });
})();
