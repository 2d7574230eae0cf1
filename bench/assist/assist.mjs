// Assist chat benchmark, from inside the real web client's page in the real
// shell: first token and whole answer of a 2,000-token stream from a fake
// provider on loopback through `assist_chat`, beside `curl -N` on the same
// stream in the same run (a burst, and the same stream paced), and a cancel of a stalled
// stream to the call's answer.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';

import { findApp, freshHome, withApp } from '../../desktop/tests/e2e/harness.mjs';

const TOKENS = 2000;
const ROUNDS = Number(process.env.ROUNDS ?? 5);

// Streams TOKENS events, each its own write; "/stall" sends one and then nothing. Under
// "/paced" the same events come four a millisecond, still far faster than a real provider
// answers (tens of tokens a second), so that the stream lasts long enough for the fixed cost of
// the page's path (page to shell, the keyring read, back to the page: a few milliseconds that
// the first-token figure already counts) to weigh as it would on a real answer; the burst
// rounds show the cost per token when nothing paces it.
function startProvider() {
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const line = (i) => `data: {"choices":[{"delta":{"content":"tok${i} "}}]}\n\n`;
      if (req.url.startsWith('/stall')) {
        res.write(line(0));
        return;
      }
      const paced = req.url.startsWith('/paced');
      let i = 0;
      const next = () => {
        // A few events per turn of the loop, as a provider's frames arrive.
        for (let k = 0; k < 4 && i < TOKENS; k++, i++) res.write(line(i));
        if (i < TOKENS) return paced ? setTimeout(next, 1) : setImmediate(next);
        res.end('data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n');
      };
      next();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// curl -N on the same stream, by its own clock: ms to the first byte of the
// answer (its head and first event go out in one write) and to the end.
function curlRun(url) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ model: 'm', stream: true, messages: [{ role: 'user', content: 'Hi' }] });
    const args = ['-sN', '-o', '/dev/null', '-w', '%{time_starttransfer} %{time_total}'];
    const proc = spawn('curl', [...args, '-H', 'Content-Type: application/json', '-d', body, url]);
    let out = '';
    proc.stdout.on('data', (d) => (out += d));
    proc.on('error', reject);
    proc.on('close', () => {
      const [first, whole] = out.trim().split(' ').map((s) => Number(s) * 1000);
      resolve({ first, whole });
    });
  });
}

// CPU time (ms) used so far by the shell (all its threads), by the main thread of its web
// process, where the page's scripts run, and by the web process as a whole (its compositor's
// software rendering included). On a machine shared with other work the clock figures swing
// with the load; these much less.
function cpuMs(shell) {
  const read = (path) => {
    const stat = readFileSync(path, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime, in ticks of 10 ms.
    return { parent: Number(fields[1]), used: (Number(fields[11]) + Number(fields[12])) * 10 };
  };
  let pageMs = 0;
  let webMs = 0;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (read(`/proc/${name}/stat`).parent !== shell) continue;
      if (!readFileSync(`/proc/${name}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      pageMs += read(`/proc/${name}/task/${name}/stat`).used;
      webMs += read(`/proc/${name}/stat`).used;
    } catch {
      // Gone meanwhile.
    }
  }
  return { shellMs: read(`/proc/${shell}/stat`).used, pageMs, webMs };
}

// The app goes on with work of its own for some seconds after its page loads (modules fetched
// after the start, the note index, and the web process rendering the first frames in software,
// several cores for a few seconds under Xvfb, with lulls between); a chat timed meanwhile would
// measure that work too. Waits, at most 30 s, until three half-seconds in a row pass in which
// the shell and the whole web process together use at most one tick of CPU; answers the
// seconds waited.
async function quiet(shell) {
  const began = performance.now();
  let calm = 0;
  while (calm < 3 && performance.now() - began < 30000) {
    const before = cpuMs(shell);
    await new Promise((resolve) => setTimeout(resolve, 500));
    const after = cpuMs(shell);
    calm = after.shellMs - before.shellMs + (after.webMs - before.webMs) <= 10 ? calm + 1 : 0;
  }
  return (performance.now() - began) / 1000;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startProvider();
const base = `http://127.0.0.1:${server.address().port}`;
const home = freshHome();
try {
  await withApp(home, async (_call, run) => {
    const chat = (baseUrl, cancelAfterFirst) =>
      run(
        `const bridge = window.__TAVELO__;
        const [baseUrl, cancelAfterFirst] = arguments;
        const id = 'bench-' + Math.random();
        let first = null, cancelAt = null, count = 0, text = '';
        const start = performance.now();
        // What the app's client does with each event: a token's text goes onto the answer so far.
        const channel = new bridge.Channel((event) => {
          if (event?.type !== 'token') return;
          count++;
          text += String(event.text ?? '');
          if (first === null) {
            first = performance.now() - start;
            if (cancelAfterFirst) { cancelAt = performance.now(); bridge.invoke('assist_cancel', { requestId: id }); }
          }
        });
        const request = { requestId: id, workspaceId: 'local', provider: 'compatible', baseUrl, model: 'm',
          system: '', messages: [{ role: 'user', content: 'Hi' }] };
        bridge.invoke('assist_chat', { request, onEvent: channel }).then(
          (a) => done({ first, whole: performance.now() - start, count, streamed: text === a.content }),
          (e) => done({ first, error: String(e), cancel: cancelAt === null ? null : performance.now() - cancelAt }));`,
        [baseUrl, cancelAfterFirst],
      );
    const shell = findApp(home.home);
    const waited = await quiet(shell);
    await chat(base, false); // warm-up
    await curlRun(`${base}/v1/chat/completions`);
    const page = [];
    const curl = [];
    const cancels = [];
    const pagePaced = [];
    const curlPaced = [];
    const cpuBefore = cpuMs(shell);
    for (let r = 0; r < ROUNDS; r++) {
      const p = await chat(base, false);
      if (p.count !== TOKENS || !p.streamed) throw new Error(`the page got ${p.count} tokens: ${JSON.stringify(p)}`);
      page.push(p);
      curl.push(await curlRun(`${base}/v1/chat/completions`));
      const c = await chat(`${base}/stall`, true);
      if (c.error !== 'cancelled') throw new Error(`the stalled chat ended with ${JSON.stringify(c)}`);
      cancels.push(c.cancel);
      const q = await chat(`${base}/paced`, false);
      if (q.count !== TOKENS || !q.streamed) throw new Error(`the page got ${q.count} paced tokens: ${JSON.stringify(q)}`);
      pagePaced.push(q);
      curlPaced.push(await curlRun(`${base}/paced/v1/chat/completions`));
    }
    const cpuAfter = cpuMs(shell);
    const pf = median(page.map((p) => p.first));
    const cf = median(curl.map((c) => c.first));
    const pw = median(page.map((p) => p.whole));
    const cw = median(curl.map((c) => c.whole));
    const fmt = (x) => x.toFixed(1);
    console.log(`assist: ${TOKENS} tokens, median of ${ROUNDS} rounds`);
    console.log(`  first token: page ${fmt(pf)} ms, curl -N ${fmt(cf)} ms, added ${fmt(pf - cf)} ms (goal <= 5 ms)`);
    console.log(`  whole answer: page ${fmt(pw)} ms, curl -N ${fmt(cw)} ms, ratio ${(pw / cw).toFixed(2)} (goal <= 1.1)`);
    const qw = median(pagePaced.map((p) => p.whole));
    const qc = median(curlPaced.map((c) => c.whole));
    const qf = median(pagePaced.map((p) => p.first)) - median(curlPaced.map((c) => c.first));
    console.log(
      `  paced stream (4 tokens a ms): whole answer page ${fmt(qw)} ms, curl -N ${fmt(qc)} ms, ratio ${(qw / qc).toFixed(3)} (goal <= 1.1); first token added ${fmt(qf)} ms`,
    );
    console.log(`  cancel of a stalled stream to the answer: ${fmt(median(cancels))} ms (goal <= 50 ms)`);
    const perRound = (key) => fmt((cpuAfter[key] - cpuBefore[key]) / ROUNDS);
    console.log(
      `  CPU per round (one whole chat, one cancelled, one paced): shell ${perRound('shellMs')} ms, page's thread ${perRound('pageMs')} ms, web process ${perRound('webMs')} ms`,
    );
    console.log(`  waited ${waited.toFixed(1)} s for the app to finish its start-up work first`);
    console.log(`  load average at the end: ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
  });
} finally {
  server.close();
  home.remove();
}
