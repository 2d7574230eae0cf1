// REST routes of the development relay: admin. See relay-rest.mjs for the
// route shape and relay.mjs for what `relay` holds.

/** @returns {import("./relay-rest.mjs").Route[]} */
export function adminRoutes(relay) {
  void relay;
  return [];
}
