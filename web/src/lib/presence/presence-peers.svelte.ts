// Follows one presence object and keeps the list of peers that the note page shows.
import type { Presence } from './presence';
import { peersOf, type PresencePeer } from './peers';

export class PresencePeers {
	peers = $state<PresencePeer[]>([]);

	constructor(private readonly presence: Presence) {
		this.peers = peersOf(presence);
		presence.on('change', this.refresh);
	}

	private readonly refresh = (): void => {
		this.peers = peersOf(this.presence);
	};

	dispose(): void {
		this.presence.off('change', this.refresh);
	}
}
