// How the feed says when something happened, against the local clock and the user's locale.
import type { ActivityEntry } from './activity-log';

const DAY_MS = 86_400_000;
const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;

const TIME_OF_DAY: Intl.DateTimeFormatOptions = {
	hour: '2-digit',
	minute: '2-digit',
	hourCycle: 'h23'
};

function localMidnight(ms: number): number {
	const d = new Date(ms);
	return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/**
 * "just now", "5m ago", "3h ago" today; "Yesterday, 23:50"; the weekday within a week; else the
 * date. `now` in milliseconds since the epoch; `locale` undefined for the user's own.
 */
export function activityTimeLabel(iso: string, now: number = Date.now(), locale?: string): string {
	const at = Date.parse(iso);
	// A day with a clock change is 23 or 25 hours long, so midnights are not whole days apart.
	const days = Math.round((localMidnight(now) - localMidnight(at)) / DAY_MS);
	const elapsed = now - at;
	if (days <= 0) {
		if (elapsed < MINUTE_MS) return 'just now';
		if (elapsed < HOUR_MS) return `${Math.floor(elapsed / MINUTE_MS)}m ago`;
		return `${Math.floor(elapsed / HOUR_MS)}h ago`;
	}
	const date = new Date(at);
	if (days === 1) return `Yesterday, ${date.toLocaleTimeString(locale, TIME_OF_DAY)}`;
	if (days <= 6) return date.toLocaleString(locale, { weekday: 'long', ...TIME_OF_DAY });
	const sameYear = date.getFullYear() === new Date(now).getFullYear();
	return date.toLocaleDateString(locale, {
		month: 'short',
		day: 'numeric',
		...(sameYear ? {} : { year: 'numeric' })
	});
}

/** " · 12 min of edits" for an editing stretch of two minutes or more; else nothing. */
export function editSpanSuffix(
	entry: { type: string } & Pick<ActivityEntry, 'createdAt' | 'lastAt'>
): string {
	if (entry.type !== 'note_edited') return '';
	const minutes = Math.floor((Date.parse(entry.lastAt) - Date.parse(entry.createdAt)) / MINUTE_MS);
	return minutes >= 2 ? ` · ${minutes} min of edits` : '';
}
