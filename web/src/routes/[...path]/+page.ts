import { error } from '@sveltejs/kit';

// An address that matches no page. Without this route the router would load the whole app
// again for it (asking a server that is not there), and the error page would come up as a
// first load: no page change announced, and the app's state started afresh.
export function load(): never {
	error(404, 'Not Found');
}
