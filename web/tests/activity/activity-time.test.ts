// The feed's time labels in a zone with daylight-saving time, so the days whose midnights are
// 23 or 25 hours apart are among the cases. Times are local wall-clock times of that zone.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { activityTimeLabel, editSpanSuffix } from '$lib/activity';

const ZONE = 'Europe/Berlin';
let savedZone: string | undefined;

beforeAll(() => {
	savedZone = process.env.TZ;
	process.env.TZ = ZONE;
});
afterAll(() => {
	if (savedZone === undefined) delete process.env.TZ;
	else process.env.TZ = savedZone;
});

/** A local time of the zone, "2026-03-29 10:00[:30]". */
function local(text: string): Date {
	const [day, time] = text.split(' ');
	const [y, mo, d] = day.split('-').map(Number);
	const [h, mi, s = 0] = time.split(':').map(Number);
	return new Date(y, mo - 1, d, h, mi, s);
}

describe('activityTimeLabel', () => {
	it('runs in a zone with clock changes', () => {
		// 2026-03-29 is 23 hours long there, 2026-10-25 is 25 hours long.
		expect(local('2026-03-30 00:00').getTime() - local('2026-03-29 00:00').getTime()).toBe(
			23 * 3_600_000
		);
	});

	it.each([
		// entry time, shown at, label
		['2026-06-10 10:00', '2026-06-10 10:00:30', 'just now'],
		['2026-06-10 10:00', '2026-06-10 10:00:59', 'just now'],
		['2026-06-10 10:01', '2026-06-10 10:00', 'just now'], // a clock a little ahead
		['2026-06-10 10:00', '2026-06-10 10:01', '1m ago'],
		['2026-06-10 10:00', '2026-06-10 10:59:59', '59m ago'],
		['2026-06-10 10:00', '2026-06-10 12:30', '2h ago'],
		['2026-06-10 00:00', '2026-06-10 23:59', '23h ago'],
		['2026-06-09 23:50', '2026-06-10 00:10', 'Yesterday, 23:50'],
		['2026-06-09 08:05', '2026-06-10 23:00', 'Yesterday, 08:05'],
		// The day after the spring change: its midnight is only 23 hours after the one before.
		['2026-03-29 10:00', '2026-03-30 09:00', 'Yesterday, 10:00'],
		['2026-03-29 03:30', '2026-03-30 00:15', 'Yesterday, 03:30'],
		// On the changing days themselves.
		['2026-03-28 23:00', '2026-03-29 09:00', 'Yesterday, 23:00'],
		['2026-03-29 01:00', '2026-03-29 12:00', '10h ago'],
		['2026-10-24 22:00', '2026-10-25 20:00', 'Yesterday, 22:00'],
		['2026-10-25 22:00', '2026-10-26 00:30', 'Yesterday, 22:00'],
		['2026-03-27 12:00', '2026-03-30 12:00', 'Friday 12:00'],
		['2026-06-04 09:15', '2026-06-10 10:00', 'Thursday 09:15'],
		['2026-06-03 09:15', '2026-06-10 10:00', 'Jun 3'],
		['2025-12-30 09:15', '2026-01-02 10:00', 'Tuesday 09:15'],
		['2025-12-20 09:15', '2026-01-02 10:00', 'Dec 20, 2025'],
		['2026-06-11 09:00', '2026-06-10 10:00', 'just now'] // a later day counts as today
	])('%s seen at %s reads "%s"', (at, now, label) => {
		expect(activityTimeLabel(local(at).toISOString(), local(now).getTime(), 'en-US')).toBe(label);
	});
});

describe('editSpanSuffix', () => {
	const edit = (seconds: number, type = 'note_edited') => ({
		type,
		createdAt: '2026-06-10T10:00:00.000Z',
		lastAt: new Date(Date.parse('2026-06-10T10:00:00.000Z') + seconds * 1000).toISOString()
	});

	it.each([
		[0, ''],
		[119, ''],
		[120, ' · 2 min of edits'],
		[45 * 60 + 59, ' · 45 min of edits']
	])('an editing stretch of %is gives "%s"', (seconds, suffix) => {
		expect(editSpanSuffix(edit(seconds))).toBe(suffix);
	});

	it('belongs to edits only', () => {
		expect(editSpanSuffix(edit(600, 'note_created'))).toBe('');
	});
});
