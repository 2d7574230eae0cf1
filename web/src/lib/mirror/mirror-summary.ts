// The texts the Local files controls show for what the mirror did.
import type { ReconcileCounts } from './mirror-sync';

const notes = (n: number): string => `${n} ${n === 1 ? 'note' : 'notes'}`;

export function reconcileSummary(counts: ReconcileCounts): string {
	const done = doneSummary(counts);
	const skipped = counts.skipped ?? [];
	if (skipped.length === 0) return done;
	return `${done} Left as they are: ${skipped.join(', ')}.`;
}

function doneSummary({ imported, ingested, emitted }: ReconcileCounts): string {
	const phrases = [
		imported > 0 ? `added ${notes(imported)} from the folder` : '',
		ingested > 0 ? `picked up edits to ${notes(ingested)}` : '',
		emitted > 0 ? `saved ${notes(emitted)} to the folder` : ''
	].filter((phrase) => phrase !== '');
	if (phrases.length === 0) return 'Your notes and the folder are up to date.';
	const joined =
		phrases.length === 1
			? phrases[0]
			: `${phrases.slice(0, -1).join(', ')} and ${phrases[phrases.length - 1]}`;
	return `${joined[0].toUpperCase()}${joined.slice(1)}.`;
}

export function mirrorAllSummary(count: number): string {
	return count === 0 ? 'No notes to save yet.' : `Saved ${notes(count)} to the folder.`;
}

export function removedWarning(count: number): string {
	return count === 1
		? '1 file was removed from the folder outside Tavelo. The note is still here.'
		: `${count} files were removed from the folder outside Tavelo. The notes are still here.`;
}

export const SYNC_FAILED = 'Couldn’t sync with the folder.';

export function failureText(error: unknown): string {
	return error instanceof Error ? error.message : SYNC_FAILED;
}
