// An outside central for the end-to-end test: noble over varo-sim's virtual HCI controller
// (BLUETOOTH_HCI_SOCKET_UART_PORT names the terminal). Prints one line per step for the test
// to follow; exit 0 once every step passed, 1 on an error, 2 when it ran out of time.
//   NOBLE_DIR       folder holding node_modules/@stoprocent/noble
//   VARO_BLE_NAME   the advertised name to look for
//   VARO_HOST_VALUE the value the host gives the UART transmit characteristic
//   VARO_RELEASE    a file: the central stays connected until it exists
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(`${process.env.NOBLE_DIR}/`);
const noble = require('@stoprocent/noble');

const NAME = process.env.VARO_BLE_NAME;
const HOST_VALUE = process.env.VARO_HOST_VALUE;
const UART_RX = '6e400002b5a3f393e0a9e50e24dcca9e';
const UART_TX = '6e400003b5a3f393e0a9e50e24dcca9e';

const say = (line) => console.log(line);
const timer = setTimeout(() => {
  say('error: out of time');
  process.exit(2);
}, 60000);

function withTimeout(promise, ms, what) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} took over ${ms} ms`)), ms)),
  ]);
}

async function main() {
  await withTimeout(noble.waitForPoweredOnAsync(), 10000, 'power on');
  say('powered on');
  const found = new Promise((resolve) => {
    noble.on('discover', (p) => {
      say(`seen ${p.address} ${p.advertisement.localName}`);
      if (p.advertisement.localName === NAME) resolve(p);
    });
  });
  await noble.startScanningAsync([], false);
  const peripheral = await withTimeout(found, 10000, 'scan');
  await noble.stopScanningAsync();
  say(`found ${peripheral.address} ${peripheral.addressType}`);

  await withTimeout(peripheral.connectAsync(), 10000, 'connect');
  say('connected');
  const { services, characteristics } = await withTimeout(
    peripheral.discoverAllServicesAndCharacteristicsAsync(), 15000, 'discovery');
  say(`services ${services.map((s) => s.uuid).join(',')}`);
  const byUuid = (uuid) => characteristics.find((c) => c.uuid === uuid);

  const name = await withTimeout(byUuid('2a00').readAsync(), 5000, 'name read');
  say(`name ${name.toString()}`);

  const tx = byUuid(UART_TX);
  const received = new Promise((resolve) => tx.on('data', (data) => resolve(data)));
  await withTimeout(tx.subscribeAsync(), 5000, 'subscribe');
  say('subscribed');
  await withTimeout(byUuid(UART_RX).writeAsync(Buffer.from('hello from noble'), false), 15000, 'write');
  say('wrote');
  const data = await withTimeout(received, 15000, 'host value');
  say(`received ${data.toString()}`);
  if (data.toString() !== HOST_VALUE) throw new Error(`expected ${HOST_VALUE}`);

  // Needs an encrypted link: noble pairs when the first read is refused for it.
  const level = await withTimeout(byUuid('2a19').readAsync(), 15000, 'protected read');
  say(`battery ${level[0]}`);

  const release = process.env.VARO_RELEASE;
  for (let waited = 0; release && !existsSync(release); waited += 50) {
    if (waited > 15000) throw new Error('never released');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }

  await withTimeout(peripheral.disconnectAsync(), 5000, 'disconnect');
  say('done');
}

main().then(
  () => {
    clearTimeout(timer);
    process.exit(0);
  },
  (error) => {
    say(`error: ${error.message}`);
    process.exit(1);
  },
);
