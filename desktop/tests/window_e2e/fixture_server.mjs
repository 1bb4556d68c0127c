// The pages' fixture backend on a free loopback port, for the window test:
// prints "PORT n" once it listens; the line "log" on standard input prints
// "LOG " and the requests seen so far as JSON.
import { createInterface } from 'node:readline';
import { ok, startFixtureBackend } from '../../ui/test/support/fixture-backend.js';

// The pages take the VPN server's address from the backend's status; the
// backend itself is on loopback, which the service's engine may not reach.
const backend = await startFixtureBackend({
  'GET /servers/status': () => ({ envelope: ok([{ ip: '192.0.2.11', status: 'online' }]) }),
});
console.log(`PORT ${backend.port}`);
createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === 'log') console.log(`LOG ${JSON.stringify(backend.log.map(({ method, path, body }) => ({ method, path, body })))}`);
});
process.stdin.on('end', () => process.exit(0));
