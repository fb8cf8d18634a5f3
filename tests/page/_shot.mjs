import { launch, openPage, depthPayload, level } from './support/harness.mjs';
const b = await launch();
for (const vp of [{width:760,height:450},{width:500,height:300}]) {
  const h = await openPage(b.context, { viewport: vp, state: {symbol:'ABAT', connected:true, company_info:{long_name:'American Battery Technology Company Incorporated of Nevada', industry:'Industrial', category:'Metals & Mining'}} });
  const ex = ['ARCA','EDGX','NSDQ'];
  const bids = Array.from({length:50},(_,i)=>level(4.5-i*0.01, ...ex.map((e,j)=>[e, 900-j*100-i])));
  const asks = Array.from({length:50},(_,i)=>level(4.51+i*0.01, ...ex.map((e,j)=>[e, 800-j*100-i])));
  await h.emit('depth-update', depthPayload({bids, asks, best_bid:4.5, best_ask:4.51, spread:0.01, update_count:1234, pressure:1.2, pressure_z:-1.3, cum100:12.3, cum20:-3.4, cum5:0.2, upticks:8, downticks:4, total_volume:1234567, vwap:4.4812}));
  await h.emit('luld-update', {symbol:'ABAT', limit_up:4.95, limit_down:4.05, indicator:null});
  await h.emit('luld-connection-status', {connected:true});
  await h.emit('depth-status', 'Depth feed delayed by exchange');
  for (let i=0;i<30;i++) await h.emit('trade-update', {time:'09:31:'+String(i).padStart(2,'0'), price:4.5+((i*7)%5)/100, size:100+i, exchange:'ARCA'});
  await h.page.screenshot({path:`/tmp/shots/main-${vp.width}.png`});
  await h.page.locator('#settings-btn').click().catch(()=>{});
  await h.page.keyboard.press('Escape');
  await h.page.waitForTimeout(100);
  await h.page.screenshot({path:`/tmp/shots/dialog-${vp.width}.png`});
  await h.close();
}
await b.close();
