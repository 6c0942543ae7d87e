// What the figures of measuring through the nodes run against: SOCKS node servers with a
// known delay (kestrava-socks-node --delay-ms), the plain-HTTP answerer every delay test is
// sent to (--answer-http, named to the engine by KESTRAVA_STANDIN_TEST_TARGET), and the true
// round trip through a node, timed here as the engine times its delay test: from the start of
// the dial to the reply's head of a HEAD request sent through the node to the answerer.
import { spawn } from 'node:child_process';
import net from 'node:net';

// How long a node server may take to say where it listens, and one timed request to end.
const START_LIMIT_MS = 10000;
const REQUEST_LIMIT_MS = 10000;

// Starts kestrava-socks-node with `args` and resolves once it says where it listens. Its log
// (a line per connection) is not kept: tens of thousands of lines would only fill a pipe.
export function startNodeServer(binary, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['--listen', '127.0.0.1:0', ...args], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`kestrava-socks-node ${args.join(' ')}: not listening after ${START_LIMIT_MS / 1000} s`));
    }, START_LIMIT_MS);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`kestrava-socks-node ${args.join(' ')} ended at start (${code ?? signal})`));
    });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening on (\S+):(\d+)\n/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      child.stdout.resume();
      resolve({
        address: `${m[1]}:${m[2]}`,
        port: Number(m[2]),
        stop: () => {
          if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
          return new Promise((r) => {
            child.once('exit', r);
            child.kill('SIGTERM');
          });
        },
      });
    });
  });
}

// A SOCKS5 CONNECT to 127.0.0.1:`targetPort` through the node at `socksPort`, then HEAD for
// the path the engine's delay test asks for; resolves to the milliseconds from the start of
// the dial to the end of the reply's head.
export function headThroughSocks(socksPort, targetPort) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const socket = net.createConnection({ host: '127.0.0.1', port: socksPort });
    socket.setNoDelay(true);
    const timer = setTimeout(() => socket.destroy(new Error(`no reply through the node at ${socksPort} within ${REQUEST_LIMIT_MS / 1000} s`)), REQUEST_LIMIT_MS);
    let stage = 'greeting';
    let received = Buffer.alloc(0);
    const fail = (e) => {
      clearTimeout(timer);
      socket.destroy();
      reject(e);
    };
    socket.once('error', fail);
    socket.once('close', () => {
      if (stage !== 'done') fail(new Error(`the node at ${socksPort} closed the connection at the ${stage}`));
    });
    socket.once('connect', () => socket.write(Buffer.from([5, 1, 0])));
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (stage === 'greeting' && received.length >= 2) {
        if (received[0] !== 5 || received[1] !== 0) return fail(new Error('the node refused the greeting'));
        received = received.subarray(2);
        stage = 'request';
        const port = Buffer.alloc(2);
        port.writeUInt16BE(targetPort);
        socket.write(Buffer.concat([Buffer.from([5, 1, 0, 1, 127, 0, 0, 1]), port]));
      }
      // the reply to a CONNECT with an IPv4 address: 10 bytes
      if (stage === 'request' && received.length >= 10) {
        if (received[1] !== 0) return fail(new Error(`the node answered the CONNECT with ${received[1]}`));
        received = received.subarray(10);
        stage = 'head';
        socket.write('HEAD /generate_204 HTTP/1.1\r\nHost: www.gstatic.com\r\n\r\n');
      }
      if (stage === 'head' && received.includes('\r\n\r\n')) {
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        stage = 'done';
        clearTimeout(timer);
        socket.destroy();
        resolve(ms);
      }
    });
  });
}

// Socks nodes `count` of them, numbered, spread over the node servers at `ports` in turn:
// the tags a run measures. Self-contained, so that its source can also build them in a page.
export function nodesOver(count, ports) {
  const countries = ['JP', 'US', 'SG', 'DE', 'GB', 'HK', 'TW', 'KR'];
  const nodes = [];
  for (let i = 0; i < count; i++) {
    nodes.push({ type: 'socks', tag: `${countries[i % countries.length]}-via-${i}`, server: '127.0.0.1', server_port: ports[i % ports.length], version: '5' });
  }
  return nodes;
}
