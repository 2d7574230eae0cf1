// The home page: where "/" sends a returning user, and the welcome note or landing page for
// everyone else.
export { default as HomePage } from './HomePage.svelte';
export {
	HomePageState,
	NARROW_QUERY,
	SEEDED_SETTING,
	USER_WAIT_MS,
	homeTarget
} from './home-page.svelte';
export type { HomePageDeps, HomeTarget } from './home-page.svelte';
