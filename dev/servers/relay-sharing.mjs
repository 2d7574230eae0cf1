// REST routes of the development relay: sharing. See relay-rest.mjs for the
// route shape and relay.mjs for what `relay` holds.

/** @returns {import("./relay-rest.mjs").Route[]} */
export function sharingRoutes(relay) {
  void relay;
  return [];
}
