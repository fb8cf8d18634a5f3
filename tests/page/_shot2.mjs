import { launch, openPage } from './support/harness.mjs';
const b = await launch();
for (const vp of [{width:760,height:450},{width:500,height:300}]) {
  const h = await openPage(b.context, { viewport: vp, settings: {protocol:'quic-tunnel'} });
  await h.page.keyboard.press('Escape');
  await h.page.waitForTimeout(100);
  await h.page.screenshot({path:`/tmp/shots/dialog-${vp.width}.png`});
  await h.close();
}
await b.close();
