// The activity page's copy of the log, with logged titles kept in line with the note index.
import { indexReady, listNotes, onIndexChange } from '$lib/notes';
import {
	listActivity,
	onActivityChange,
	retitleActivities,
	type ActivityEntry,
	type ActivityNote
} from './activity-log';

export interface ActivityFeedSources {
	listActivity(): ActivityEntry[];
	onActivityChange(callback: () => void): () => void;
	retitleActivities(notes: readonly ActivityNote[]): void;
	indexReady(): Promise<void>;
	listNotes(): { id: string; title: string }[];
	onIndexChange(callback: () => void): () => void;
}

const pageSources: ActivityFeedSources = {
	listActivity: () => listActivity(),
	onActivityChange: (callback) => onActivityChange(callback),
	retitleActivities: (notes) => retitleActivities(notes),
	indexReady: () => indexReady(),
	listNotes: () => listNotes(),
	onIndexChange: (callback) => onIndexChange(callback)
};

export class ActivityFeed {
	/** Newest first; replaced whole on every change. */
	items = $state.raw<ActivityEntry[]>([]);

	readonly #sources: ActivityFeedSources;
	#started = false;
	#disposed = false;
	#unsubscribe: (() => void)[] = [];

	constructor(sources: ActivityFeedSources = pageSources) {
		this.#sources = sources;
	}

	start(): void {
		if (this.#started || this.#disposed) return;
		this.#started = true;
		const s = this.#sources;
		this.#reload();
		this.#unsubscribe.push(s.onActivityChange(() => this.#reload()));
		void s.indexReady().then(() => {
			if (this.#disposed) return;
			this.#retitle();
			this.#unsubscribe.push(s.onIndexChange(() => this.#retitle()));
		});
	}

	dispose(): void {
		this.#disposed = true;
		for (const unsubscribe of this.#unsubscribe.splice(0)) unsubscribe();
	}

	#reload(): void {
		this.items = this.#sources.listActivity();
	}

	// Every write already reloads the items through the change subscription; the final reload
	// covers a log that cannot be written (no local storage).
	#retitle(): void {
		const s = this.#sources;
		try {
			s.retitleActivities(s.listNotes().map((note) => ({ noteId: note.id, title: note.title })));
		} catch (error) {
			console.warn('[activity] could not bring the logged titles up to date', error);
		}
		this.#reload();
	}
}
