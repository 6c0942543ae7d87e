// product.json's values for the JS tests and benchmarks: the identifier, the engine's
// listener, the content policy and the demo's control-plane port.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const product = JSON.parse(readFileSync(path.join(root, 'product.json'), 'utf8'));

export const IDENTIFIER = product.identifier;
export const LISTENER_HOST = product.listener.host;
export const LISTENER_PORT = product.listener.port;
// host:port, as the host reports it (`local_socks`) and the page shows it
export const LISTENER = `${LISTENER_HOST}:${LISTENER_PORT}`;
export const CONTENT_POLICY = product.content_policy;
