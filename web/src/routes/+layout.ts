// Loaded for its effect: it makes the build emit _app/env.js and makes the start page load
// it before the app, so runtime settings of the browser build have a place to land.
import '$env/dynamic/public';

// Pure single-page app: nothing is rendered on a server or at build time, every route is
// served by the fallback index.html.
export const ssr = false;
export const prerender = false;
