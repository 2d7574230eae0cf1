// REST routes of the development relay: profile pictures. See relay-rest.mjs for the route
// shape and relay.mjs for what `relay` holds.
//
// POST /api/profile-picture takes one JPEG as the whole body, keeps it, and makes its address
// the user's `image` on the account server; DELETE forgets it and clears `image`. The picture
// is served back, without a token, at /api/profile-picture/<user id>.
import { HttpError, readBody, sendJson } from "./relay-rest.mjs";

/** The client sends 288 × 288 at quality 0.88, some tens of KiB; this leaves room and no more. */
export const MAX_PICTURE_BYTES = 512 * 1024;

const PICTURE_PATH = "/api/profile-picture";

/** A JPEG starts with its start-of-image marker and a marker, and ends with end-of-image. */
export function isJpeg(bytes) {
  const n = bytes.length;
  return (
    n >= 4 &&
    bytes[0] === 0xff &&
    bytes[1] === 0xd8 &&
    bytes[2] === 0xff &&
    bytes[n - 2] === 0xff &&
    bytes[n - 1] === 0xd9
  );
}

/** @returns {import("./relay-rest.mjs").Route[]} */
export function profileRoutes(relay) {
  relay.db.exec(`
    CREATE TABLE IF NOT EXISTS profile_pictures (
      user_id TEXT PRIMARY KEY,
      data BLOB NOT NULL,
      updated_at INTEGER NOT NULL
    );
  `);
  const sql = {
    put: relay.db.prepare(
      "INSERT OR REPLACE INTO profile_pictures (user_id, data, updated_at) VALUES (?, ?, ?)",
    ),
    get: relay.db.prepare("SELECT data FROM profile_pictures WHERE user_id = ?").pluck(),
    drop: relay.db.prepare("DELETE FROM profile_pictures WHERE user_id = ?"),
  };

  // The user's own session sets the field, so the account server's rules for it apply.
  async function setImage(token, image) {
    const res = await fetch(`${relay.authUrl}/api/auth/update-user`, {
      method: "POST",
      headers: {
        authorization: `Bearer ${token}`,
        "content-type": "application/json",
        origin: relay.authUrl,
      },
      body: JSON.stringify({ image }),
      signal: AbortSignal.timeout(10_000),
    });
    if (!res.ok) {
      console.error(`relay: the account server refused the picture (${res.status}):`, await res.text());
      throw new HttpError(502, "Could not update the profile");
    }
  }

  // The relay's own address as this connection reached it, never the client's Host header.
  const ownOrigin = (req) => `http://${req.socket.localAddress}:${req.socket.localPort}`;

  return [
    {
      method: "POST",
      path: new RegExp(`^${PICTURE_PATH}$`),
      async handle({ req, res, userId, token }) {
        const type = (req.headers["content-type"] ?? "").split(";")[0].trim().toLowerCase();
        if (type !== "image/jpeg") throw new HttpError(415, "Profile pictures must be JPEG images");
        // Refused before reading, so the client still gets the answer.
        if (Number(req.headers["content-length"]) > MAX_PICTURE_BYTES) {
          throw new HttpError(413, "The picture is too large");
        }
        const bytes = await readBody(req, MAX_PICTURE_BYTES);
        if (!isJpeg(bytes)) throw new HttpError(400, "The picture is not a JPEG image");
        const at = Date.now();
        sql.put.run(userId, bytes, at);
        // A new address for each upload, so no cache shows the old picture.
        const image = `${ownOrigin(req)}${PICTURE_PATH}/${encodeURIComponent(userId)}?v=${at}`;
        await setImage(token, image);
        sendJson(res, 200, { image });
      },
    },
    {
      method: "DELETE",
      path: new RegExp(`^${PICTURE_PATH}$`),
      async handle({ res, userId, token }) {
        sql.drop.run(userId);
        await setImage(token, null);
        res.writeHead(204).end();
      },
    },
    {
      method: "GET",
      path: new RegExp(`^${PICTURE_PATH}/([^/]+)$`),
      public: true,
      handle({ res, match }) {
        let userId;
        try {
          userId = decodeURIComponent(match[1]);
        } catch {
          throw new HttpError(404, "Not found");
        }
        const data = sql.get.get(userId);
        if (!data) throw new HttpError(404, "Not found");
        res.writeHead(200, {
          "content-type": "image/jpeg",
          "content-length": data.length,
          "cache-control": "public, max-age=31536000, immutable",
          "x-content-type-options": "nosniff",
        });
        res.end(data);
      },
    },
  ];
}
