'use strict';
// Runs against the built addon, whose path comes from PROCPORTS_ADDON.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const dgram = require('node:dgram');
const { spawn } = require('node:child_process');
const { once } = require('node:events');

const addonPath = process.env.PROCPORTS_ADDON;
assert.ok(addonPath, 'PROCPORTS_ADDON must name the built procports.node');
const { getProcessPorts, getProcessGroupPorts } = require(addonPath);

const RECORD_KEYS = ['pid', 'protocol', 'family', 'status', 'localAddress', 'remoteAddress'];

async function listenTcp(host) {
  const server = net.createServer({ allowHalfOpen: true });
  server.listen(0, host);
  await once(server, 'listening');
  return server;
}

function findByLocalPort(ports, protocol, port) {
  return ports.filter((p) => p.protocol === protocol && p.localAddress.port === port);
}

async function ipv6Available() {
  const server = net.createServer();
  try {
    server.listen(0, '::1');
    await once(server, 'listening');
    return true;
  } catch {
    return false;
  } finally {
    server.close();
  }
}

test('module exports two unnamed functions', () => {
  const addon = require(addonPath);
  assert.deepEqual(Object.keys(addon), ['getProcessPorts', 'getProcessGroupPorts']);
  assert.equal(addon.getProcessPorts.name, '');
  assert.equal(addon.getProcessGroupPorts.name, '');
});

test('a missing or wrong pid throws "Expected pid"', () => {
  const bad = [[], ['123'], [null], [undefined], [{}], [NaN], [1.5], [Infinity], [-Infinity], [2 ** 31], [-(2 ** 31) - 1]];
  for (const fn of [getProcessPorts, getProcessGroupPorts]) {
    for (const args of bad) {
      assert.throws(() => fn(...args), { name: 'TypeError', message: 'Expected pid' }, `${fn === getProcessPorts ? 'single' : 'group'} ${String(args[0])}`);
    }
  }
});

test('pids that name no process give an empty list', () => {
  // Pid 0 must not stand for "every process whose parent is 0", i.e. the whole system.
  for (const pid of [0, -1, 2 ** 31 - 1]) {
    assert.deepEqual(getProcessPorts(pid), []);
    assert.deepEqual(getProcessGroupPorts(pid), []);
  }
});

test('a listening IPv4 TCP socket', async () => {
  const server = await listenTcp('127.0.0.1');
  try {
    const { port } = server.address();
    const found = findByLocalPort(getProcessPorts(process.pid), 'tcp', port);
    assert.deepEqual(found, [{
      pid: process.pid,
      protocol: 'tcp',
      family: 'v4',
      status: 'TCP_STATE_LISTEN',
      localAddress: { ip: '127.0.0.1', port },
      remoteAddress: { ip: '0.0.0.0', port: 0 },
    }]);
    assert.deepEqual(Object.keys(found[0]), RECORD_KEYS);
    assert.deepEqual(Object.keys(found[0].localAddress), ['ip', 'port']);
    assert.deepEqual(Object.keys(found[0].remoteAddress), ['ip', 'port']);
  } finally {
    server.close();
  }
});

test('a listening TCP socket on all IPv6 addresses', async (t) => {
  if (!(await ipv6Available())) {
    t.skip('IPv6 is not available here');
    return;
  }
  const server = await listenTcp('::');
  try {
    const { port } = server.address();
    assert.deepEqual(findByLocalPort(getProcessPorts(process.pid), 'tcp', port), [{
      pid: process.pid,
      protocol: 'tcp',
      family: 'v6',
      status: 'TCP_STATE_LISTEN',
      localAddress: { ip: '::', port },
      remoteAddress: { ip: '::', port: 0 },
    }]);
  } finally {
    server.close();
  }
});

test('an unconnected IPv4 UDP socket', async () => {
  const socket = dgram.createSocket('udp4');
  socket.bind(0, '0.0.0.0');
  await once(socket, 'listening');
  try {
    const { port } = socket.address();
    assert.deepEqual(findByLocalPort(getProcessPorts(process.pid), 'udp', port), [{
      pid: process.pid,
      protocol: 'udp',
      family: 'v4',
      status: 'UDP',
      localAddress: { ip: '0.0.0.0', port },
      remoteAddress: { ip: '0.0.0.0', port: 0 },
    }]);
  } finally {
    socket.close();
  }
});

test('both ends of an established loopback connection, then a half-close', async () => {
  const server = await listenTcp('127.0.0.1');
  const accepted = once(server, 'connection');
  const client = net.connect(server.address().port, '127.0.0.1');
  await once(client, 'connect');
  const [serverSide] = await accepted;
  try {
    const serverPort = server.address().port;
    const clientPort = client.localPort;
    const ports = getProcessPorts(process.pid);
    const clientEnd = findByLocalPort(ports, 'tcp', clientPort);
    assert.equal(clientEnd.length, 1);
    assert.equal(clientEnd[0].status, 'TCP_STATE_ESTABLISHED');
    assert.deepEqual(clientEnd[0].remoteAddress, { ip: '127.0.0.1', port: serverPort });
    const serverEnd = findByLocalPort(ports, 'tcp', serverPort)
      .filter((p) => p.remoteAddress.port === clientPort);
    assert.equal(serverEnd.length, 1);
    assert.equal(serverEnd[0].status, 'TCP_STATE_ESTABLISHED');

    // The client sends its FIN; the server keeps its side open.
    const ended = once(serverSide, 'end');
    serverSide.resume();
    client.end();
    await ended;
    // The kernel may take a moment to acknowledge the FIN.
    let after = getProcessPorts(process.pid);
    for (let i = 0; i < 200 && findByLocalPort(after, 'tcp', clientPort)[0].status === 'TCP_STATE_FIN_WAIT1'; i++) {
      await new Promise((resolve) => setTimeout(resolve, 10));
      after = getProcessPorts(process.pid);
    }
    assert.equal(findByLocalPort(after, 'tcp', clientPort)[0].status, 'TCP_STATE_FIN_WAIT2');
    assert.equal(
      findByLocalPort(after, 'tcp', serverPort).find((p) => p.remoteAddress.port === clientPort).status,
      'TCP_STATE_CLOSE_WAIT');
  } finally {
    serverSide.destroy();
    client.destroy();
    server.close();
  }
});

test('sockets of descendants appear in the group call only', async () => {
  // The child starts a grandchild that listens and prints its port and pid.
  const grandchild = `
    const s = require('net').createServer().listen(0, '127.0.0.1', () => {
      process.stdout.write(JSON.stringify({ pid: process.pid, port: s.address().port }) + '\\n');
    });
    process.stdin.on('end', () => process.exit(0)); process.stdin.resume();`;
  const child = `
    const c = require('child_process').spawn(process.execPath, ['-e', ${JSON.stringify(grandchild)}],
      { stdio: ['pipe', 'inherit', 'inherit'] });
    process.stdin.on('end', () => { c.stdin.end(); });
    process.stdin.resume();
    c.on('exit', () => process.exit(0));`;
  const proc = spawn(process.execPath, ['-e', child], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const [line] = await once(proc.stdout, 'data');
    const { pid: grandchildPid, port } = JSON.parse(String(line));
    const expected = [{
      pid: grandchildPid,
      protocol: 'tcp',
      family: 'v4',
      status: 'TCP_STATE_LISTEN',
      localAddress: { ip: '127.0.0.1', port },
      remoteAddress: { ip: '0.0.0.0', port: 0 },
    }];
    assert.deepEqual(findByLocalPort(getProcessGroupPorts(process.pid), 'tcp', port), expected);
    assert.deepEqual(findByLocalPort(getProcessGroupPorts(proc.pid), 'tcp', port), expected);
    assert.deepEqual(findByLocalPort(getProcessPorts(process.pid), 'tcp', port), []);
    assert.deepEqual(findByLocalPort(getProcessPorts(proc.pid), 'tcp', port), []);
    assert.deepEqual(findByLocalPort(getProcessPorts(grandchildPid), 'tcp', port), expected);
  } finally {
    proc.stdin.end();
    await once(proc, 'exit');
  }
});
