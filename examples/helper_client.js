#!/usr/bin/env node
// A desktop client's whole conversation with the helper, as its owner, with
// nothing but Node's own modules (Node 18 or later).
//
//     examples/helper_client.js DIGEST [SOCKET]
//
// Pings over HTTP/1.1 and HTTP/2 (prior knowledge), starts the Core on a Unix
// socket of our own, waits for the Core to connect, reads the logs and stops
// the Core again. DIGEST is the SHA-256 of the Core the client expects; SOCKET
// defaults to /run/zorv/helper.sock.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const net = require('node:net');

// A start may first wait for a stubborn Core to go (4.5 s), then hashes the Core.
const TIMEOUT_MS = 15000;

// One HTTP/1.1 exchange; the host is one that the helper's guard accepts.
function h1Request(socketPath, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (body !== undefined) {
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(body);
    }
    const request = http.request(
      {socketPath, method, path, headers, host: 'localhost', timeout: TIMEOUT_MS},
      (reply) => {
        const chunks = [];
        reply.on('data', (chunk) => chunks.push(chunk));
        reply.on('end', () => resolve({
          version: `HTTP/${reply.httpVersion}`,
          status: reply.statusCode,
          headers: reply.headers,
          text: Buffer.concat(chunks).toString('utf8'),
        }));
        reply.on('error', reject);
      });
    request.on('timeout', () => request.destroy(new Error(`${path}: no reply in time`)));
    request.on('error', reject);
    request.end(body);
  });
}

// HTTP/2 from the first byte (no upgrade), over the Unix socket.
function h2Session(socketPath) {
  const session = http2.connect('http://localhost', {createConnection: () => net.connect(socketPath)});
  // A failure of the session itself also fails its open streams, which report it.
  session.on('error', () => {});
  return session;
}

function h2Request(session, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = {':method': method, ':path': path};
    if (body !== undefined) {
      // The helper wants the length before the body, over HTTP/2 too.
      headers['content-type'] = 'application/json';
      headers['content-length'] = Buffer.byteLength(body);
    }
    const stream = session.request(headers, {endStream: body === undefined});
    stream.setTimeout(TIMEOUT_MS, () => stream.close(http2.constants.NGHTTP2_CANCEL));
    const chunks = [];
    let replyHeaders = null;
    stream.on('response', (received) => { replyHeaders = received; });
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => resolve({
      version: 'HTTP/2',
      status: replyHeaders[':status'],
      headers: replyHeaders,
      text: Buffer.concat(chunks).toString('utf8'),
    }));
    stream.on('error', reject);
    stream.on('close', () => {
      if (replyHeaders === null) reject(new Error(`${path}: the stream closed without a reply`));
    });
    if (body !== undefined) stream.end(body);
  });
}

// The Core's address: a socket of ours, readable only by us (and root), that
// it connects to once it runs.
function listenForCore(address) {
  return new Promise((resolve, reject) => {
    const listener = net.createServer();
    const previous = process.umask(0o177);
    listener.once('error', (error) => {
      process.umask(previous);
      reject(error);
    });
    listener.listen(address, () => {
      process.umask(previous);
      resolve(listener);
    });
  });
}

// The Core's first line on its connection.
function firstLine(listener) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the Core did not connect in time')), TIMEOUT_MS);
    listener.once('close', () => {
      clearTimeout(timer);
      reject(new Error('no Core connected'));
    });
    listener.once('connection', (core) => {
      let text = '';
      const done = () => {
        clearTimeout(timer);
        core.destroy();
        resolve(text.trim());
      };
      core.setEncoding('utf8');
      core.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) done();
      });
      core.on('end', done);
      core.on('error', reject);
    });
  });
}

// The Core writes its own log line and its greeting on our socket in either
// order: wait, bounded, until the log shows the line.
async function logsShowing(session, wanted) {
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    const logs = await h2Request(session, 'GET', '/logs');
    if (logs.text.includes(wanted) || Date.now() >= deadline) return logs.text;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function main(digest, socketPath = '/run/zorv/helper.sock') {
  const session = h2Session(socketPath);
  try {
    const query = `/ping?coreSha256=${encodeURIComponent(digest)}`;
    for (const ping of [() => h1Request(socketPath, 'GET', query), () => h2Request(session, 'GET', query)]) {
      const reply = await ping();
      console.log(`ping over ${reply.version}: ${reply.status}, protocol ` +
                  `${reply.headers['x-zorv-helper-protocol']}, ${reply.text}`);
      if (reply.status !== 200) {
        // JSON: a helper built for another Core; plain text: not installed right.
        const isJson = reply.headers['content-type'] === 'application/json';
        console.log(isJson ? 'helper built for another Core' : 'Core not in place');
        return 1;
      }
    }

    const address = `/tmp/ZorvSocket_${process.pid}.sock`;
    const sessionId = crypto.randomBytes(16).toString('hex');
    const listener = await listenForCore(address);
    try {
      const greeting = firstLine(listener);
      greeting.catch(() => {});  // heard only once the start has succeeded
      const reply = await h1Request(socketPath, 'POST', '/start', JSON.stringify({address, sessionId}));
      if (reply.status !== 200) {
        const error = JSON.parse(reply.text);
        console.log(`start refused: ${reply.status} ${error.code}: ${error.message}`);
        return 1;
      }
      console.log(`start: the Core runs as pid ${JSON.parse(reply.text).pid}`);
      console.log(`the Core says: ${await greeting}`);
    } finally {
      listener.close();
      fs.rmSync(address, {force: true});
    }

    console.log('logs:');
    const logs = await logsShowing(session, `ZorvCore connected to ${address}`);
    for (const line of logs.split('\n')) console.log(`  ${line}`);
    for (const attempt of ['stop', 'stop again']) {
      const reply = await h2Request(session, 'POST', '/stop', JSON.stringify([sessionId]));
      const stopped = JSON.parse(reply.text);
      if (stopped.code !== undefined) {
        console.log(`${attempt} refused: ${reply.status} ${stopped.code}: ${stopped.message}`);
        return 1;
      }
      console.log(`${attempt}: stopped ${stopped.stopped}, ${stopped.reason ?? 'as asked'}`);
    }
    return 0;
  } finally {
    session.close();
  }
}

const args = process.argv.slice(2);
if (args.length < 1 || args.length > 2) {
  console.error('usage: examples/helper_client.js DIGEST [SOCKET]');
  process.exit(2);
}
main(...args).then((status) => { process.exitCode = status; }, (error) => {
  console.error(`helper_client: ${error.message}`);
  process.exitCode = 1;
});
