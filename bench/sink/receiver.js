// A storage host that keeps nothing: takes a multipart POST, throws the body
// away as it arrives and answers 200 with an ETag, so that a benchmark
// measures the sender alone. It hashes nothing (that would cost as much as
// the sender's own hash and be measured with it): the ETag is the digest the
// policy was issued for, the first part of the form's "key" field
// ("<md5>/<uuid>/<name>"), which is the right one for a sender that sends
// what it hashed. A body shorter or longer than its Content-Length gets 400.
//
//   node bench/sink/receiver.js        prints "listening on http://127.0.0.1:PORT"
'use strict';
const http = require('http');

const keyPattern = /name="key"\r\n\r\n([0-9a-fA-F]{32})\//;
const headLimit = 256 * 1024;  // the form's fields come before the file

const server = http.createServer((request, response) => {
    if (request.method !== 'POST') {
        response.writeHead(405).end();
        return;
    }
    let head = '';
    let received = 0;
    request.on('data', (chunk) => {
        received += chunk.length;
        if (head.length < headLimit)
            head += chunk.subarray(0, headLimit - head.length).toString('latin1');
    });
    request.on('end', () => {
        const declared = Number(request.headers['content-length']);
        const key = keyPattern.exec(head);
        if (!key || (Number.isFinite(declared) && declared !== received)) {
            response.writeHead(400, {'Content-Type': 'text/plain'}).end('bad form\n');
            return;
        }
        response.writeHead(200, {'ETag': '"' + key[1].toLowerCase() + '"', 'Content-Length': '0'}).end();
    });
});
server.keepAliveTimeout = 60000;
server.requestTimeout = 0;
server.listen(0, '127.0.0.1', () => {
    console.log('listening on http://127.0.0.1:' + server.address().port);
});
