import type { HandleClientError } from '@sveltejs/kit';

// Unexpected errors go to the console and nowhere else; the error page shows the rest.
export const handleError: HandleClientError = ({ error }) => {
	console.error(error);
};
