// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
	/** True in the bundle shipped inside the desktop shell, false in the browser build. */
	const __TAVELO_DESKTOP__: boolean;
	/** "linux" in the desktop build, "web" in the browser build. */
	const __TAVELO_PLATFORM__: 'linux' | 'web';

	namespace App {
		// interface Error {}
		// interface Locals {}
		// interface PageData {}
		interface PageState {
			/** Put the keyboard focus into the note's editor once it is ready. */
			focusEditor?: boolean;
			/** The search terms of the hit that led to the note: reveal their first match. */
			findTerms?: string[];
		}
		// interface Platform {}
	}
}

export {};
