import { describe, expect, test } from 'vitest';
import { resetLinkTarget, resetRequestErrorText } from '../../src/lib/account/password-reset';

describe('resetLinkTarget', () => {
	test.each([
		[false, 'http://127.0.0.1:8790', 'https://web.example', 'http://127.0.0.1:8790/reset-password'],
		[true, 'tavelo://localhost', 'https://web.example/', 'https://web.example/reset-password']
	])('desktop %s on %s (web %s) → %s', (desktop, page, web, target) => {
		expect(resetLinkTarget(desktop, page, web)).toBe(target);
	});
});

describe('resetRequestErrorText', () => {
	test.each([
		[undefined, 'Could not send a reset link.'],
		['', 'Could not send a reset link.'],
		["Reset password isn't enabled", 'Password reset email is not configured yet.'],
		['Email sender not configured', 'Password reset email is not configured yet.'],
		['Too many requests', 'Too many requests']
	])('%j → %j', (message, text) => {
		expect(resetRequestErrorText(message)).toBe(text);
	});
});
