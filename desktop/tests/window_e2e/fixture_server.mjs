// The pages' fixture backend on a free loopback port, for the window test:
// prints "PORT n" once it listens; the line "log" on standard input prints
// "LOG " and the requests seen so far as JSON.
import { createInterface } from 'node:readline';
import { startFixtureBackend } from '../../ui/test/support/fixture-backend.js';

const backend = await startFixtureBackend();
console.log(`PORT ${backend.port}`);
createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === 'log') console.log(`LOG ${JSON.stringify(backend.log.map(({ method, path, body }) => ({ method, path, body })))}`);
});
process.stdin.on('end', () => process.exit(0));
