// A stand-in for a running server, run by a copy of the Node binary named
// like the server's programs: it listens on one loopback port per answer
// given (a JSON list in argv[3]), journals every request to argv[2] and
// answers GET "/api/update/local" as told. It prints its ports as a JSON
// list once it listens on all of them.
import fs from 'node:fs';
import http from 'node:http';

const journal = process.argv[2];
const answers = JSON.parse(process.argv[3]);

function serve(answer) {
  const server = http.createServer((request, response) => {
    fs.appendFileSync(journal, `${JSON.stringify({ port: server.address().port, method: request.method, url: request.url })}\n`);
    if (answer.silent) return;  // past the asker's 3 s
    const body = answer.raw ?? JSON.stringify(answer.body ?? {});
    response.writeHead(answer.status ?? 200, { 'content-type': answer.raw ? 'text/plain' : 'application/json' });
    response.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const ports = [];
for (const answer of answers) ports.push(await serve(answer));
process.stdout.write(`${JSON.stringify(ports)}\n`);
