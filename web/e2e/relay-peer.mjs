// A collaborator outside the browser: one document kept in step with the relay over its wire
// format, with a presence object of its own. It lets a test put text, records or a peer's
// cursor on the relay exactly as another device would.
import * as decoding from 'lib0/decoding';
import * as encoding from 'lib0/encoding';
import WebSocket from 'ws';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as Y from 'yjs';

const SYNC = 0;
const PRESENCE = 1;
const AUTH = 2;
const STATUS = 8;

export class RelayPeer {
	static async join(url, name, token) {
		const ws = new WebSocket(url);
		ws.binaryType = 'arraybuffer';
		await new Promise((resolve, reject) => {
			ws.once('open', resolve);
			ws.once('error', reject);
		});
		const peer = new RelayPeer(ws, name);
		peer.#send(AUTH, (e) => {
			encoding.writeVarUint(e, 0);
			encoding.writeVarString(e, token);
			encoding.writeVarString(e, '4.6.0');
		});
		peer.#sync(0, Y.encodeStateVector(peer.doc));
		await peer.#synced;
		return peer;
	}

	constructor(ws, name) {
		this.ws = ws;
		this.name = name;
		this.doc = new Y.Doc();
		this.presence = new awarenessProtocol.Awareness(this.doc);
		this.acks = 0;
		let synced;
		this.#synced = new Promise((resolve) => (synced = resolve));
		ws.on('message', (data) => this.#receive(new Uint8Array(data), synced));
		this.doc.on('update', (update, origin) => {
			if (origin !== this) this.#sync(2, update);
		});
		this.presence.on('update', ({ added, updated, removed }, origin) => {
			if (origin === this) return;
			const changed = [...added, ...updated, ...removed];
			const bytes = awarenessProtocol.encodeAwarenessUpdate(this.presence, changed);
			this.#send(PRESENCE, (e) => encoding.writeVarUint8Array(e, bytes));
		});
	}

	#synced;

	#send(type, write) {
		const e = encoding.createEncoder();
		encoding.writeVarString(e, this.name);
		encoding.writeVarUint(e, type);
		write(e);
		this.ws.send(encoding.toUint8Array(e));
	}

	#sync(sub, bytes) {
		this.#send(SYNC, (e) => {
			encoding.writeVarUint(e, sub);
			encoding.writeVarUint8Array(e, bytes);
		});
	}

	#receive(bytes, synced) {
		if (bytes.length === 1) return;
		const d = decoding.createDecoder(bytes);
		if (decoding.readVarString(d) !== this.name) return;
		const type = decoding.readVarUint(d);
		if (type === SYNC) {
			const sub = decoding.readVarUint(d);
			const data = decoding.readVarUint8Array(d);
			if (sub === 0) this.#sync(1, Y.encodeStateAsUpdate(this.doc, data));
			else Y.applyUpdate(this.doc, data, this);
			if (sub === 1) synced();
		} else if (type === PRESENCE) {
			awarenessProtocol.applyAwarenessUpdate(this.presence, decoding.readVarUint8Array(d), this);
		} else if (type === AUTH && decoding.readVarUint(d) === 1) {
			throw new Error(`relay refused ${this.name}: ${decoding.readVarString(d)}`);
		} else if (type === STATUS) {
			this.acks++;
		}
	}

	get text() {
		return this.doc.getText('content');
	}

	/** Resolves when every update sent so far has been stored by the relay. */
	async flushed() {
		const target = this.acks + 1;
		this.#send(SYNC, (e) => {
			encoding.writeVarUint(e, 2);
			encoding.writeVarUint8Array(e, Y.encodeStateAsUpdate(new Y.Doc()));
		});
		while (this.acks < target) await new Promise((r) => setTimeout(r, 20));
	}

	close() {
		this.presence.destroy();
		this.ws.terminate();
	}
}
