// How the administration table shows a user's name, picture and dates.
import type { AdminUser } from './admin-api';

type Named = Pick<AdminUser, 'displayUsername' | 'name' | 'email'>;

const filled = (text: string | null | undefined): string =>
	typeof text === 'string' ? text.trim() : '';

export function adminUserName(user: Named): string {
	return filled(user.displayUsername) || filled(user.name) || '—';
}

/** The letter on the round disc of a user without a picture. */
export function adminUserInitial(user: Named): string {
	const source = filled(user.displayUsername) || filled(user.name) || filled(user.email) || '?';
	return [...source][0].toUpperCase();
}

export function userCountLabel(count: number): string {
	return `${count} ${count === 1 ? 'user' : 'users'}`;
}

const twoDigits = (n: number): string => String(n).padStart(2, '0');

/** Local date and time as YY/MM/DD HH:MM, or "Never". */
export function adminDate(text: string | null | undefined): string {
	if (!text) return 'Never';
	const date = new Date(text);
	if (Number.isNaN(date.getTime())) return 'Never';
	const day = [date.getFullYear() % 100, date.getMonth() + 1, date.getDate()].map(twoDigits);
	return `${day.join('/')} ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}
