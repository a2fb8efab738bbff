// A storage host that keeps nothing: takes a multipart POST, throws the body
// away as it arrives and answers 200 with an ETag, so that a benchmark
// measures the sender alone. It hashes nothing (that would cost as much as
// the sender's own hash and be measured with it): the ETag is the digest the
// policy was issued for, the first part of the form's "key" field
// ("<md5>/<uuid>/<name>"), which is the right one for a sender that sends
// what it hashed. A body shorter or longer than its Content-Length gets 400.
// A HEAD of a key it took ("/<bucket>/<key>") answers 200 with that ETag (with
// or without --no-etag, as Ceph's HEAD does), so that a platform that checks
// the object before it registers it finds it.
//
//   node bench/sink/receiver.js [--no-etag] [--mib-per-second N]
//                                      prints "listening on http://127.0.0.1:PORT"
// --no-etag answers without an ETag (as Ceph does for a 200), so that only the
// sender's own digest can prove the bytes; --mib-per-second takes the body no
// faster than that. GET /stats answers {"posts": N, "bytes": N}: the POSTs and
// body bytes received so far, counted here, where they arrive.
'use strict';
const http = require('http');

const args = process.argv.slice(2);
const noEtag = args.includes('--no-etag');
const rateAt = args.indexOf('--mib-per-second');
const bytesPerMs = rateAt >= 0 ? Number(args[rateAt + 1]) * 1024 * 1024 / 1000 : 0;
const stats = {posts: 0, bytes: 0};

const keyPattern = /name="key"\r\n\r\n(([0-9a-fA-F]{32})\/[^\r]*)/;
const taken = new Map();  // key -> its digest, of every POST answered 200
const headLimit = 256 * 1024;  // the form's fields come before the file

const server = http.createServer((request, response) => {
    if (request.method === 'GET' && request.url === '/stats') {
        response.writeHead(200, {'Content-Type': 'application/json'}).end(JSON.stringify(stats));
        return;
    }
    if (request.method === 'HEAD') {
        let key = '';
        try {
            key = decodeURIComponent(new URL(request.url, 'http://sink').pathname).split('/').slice(2).join('/');
        } catch (error) {
            key = '';
        }
        const md5 = taken.get(key);
        response.writeHead(md5 ? 200 : 404, md5 ? {'ETag': '"' + md5 + '"', 'Content-Length': '0'} : {}).end();
        return;
    }
    if (request.method !== 'POST') {
        response.writeHead(405).end();
        return;
    }
    ++stats.posts;
    let head = '';
    let received = 0;
    const started = Date.now();
    request.on('data', (chunk) => {
        received += chunk.length;
        stats.bytes += chunk.length;
        if (head.length < headLimit)
            head += chunk.subarray(0, headLimit - head.length).toString('latin1');
        if (bytesPerMs > 0) {
            // Ahead of the rate: the socket is not read until it is due.
            const due = started + received / bytesPerMs;
            const wait = due - Date.now();
            if (wait > 1) {
                request.pause();
                setTimeout(() => request.resume(), wait);
            }
        }
    });
    request.on('end', () => {
        const declared = Number(request.headers['content-length']);
        const key = keyPattern.exec(head);
        if (!key || (Number.isFinite(declared) && declared !== received)) {
            response.writeHead(400, {'Content-Type': 'text/plain'}).end('bad form\n');
            return;
        }
        const md5 = key[2].toLowerCase();
        taken.set(key[1], md5);
        const headers = noEtag ? {'Content-Length': '0'} : {'ETag': '"' + md5 + '"', 'Content-Length': '0'};
        response.writeHead(200, headers).end();
    });
});
server.keepAliveTimeout = 60000;
server.requestTimeout = 0;
server.listen(0, '127.0.0.1', () => {
    console.log('listening on http://127.0.0.1:' + server.address().port);
});
