// Seeding run of the start-up bench: injected at document start in place of the first-paint
// script, it writes a note index of TAVELO_BENCH_NOTES notes (in a tenth as many folders, some
// nested, a few pinned) to the page's IndexedDB with the client's own index and store, then
// posts "seeded" (or the failure) so the shell quits. The timed run that follows starts on it,
// as a returning user's start does: the settings file already says the welcome note was seeded,
// so the start page goes straight to its target instead of deciding on a first start.
import { LocalStore } from "$lib/notes/local-store";
import { loadStore } from "$lib/platform/store";
import { SETTINGS_FILE } from "$lib/settings";
import { createNoteIndex } from "$lib/notes/note-index";

declare const TAVELO_BENCH_NOTES: number;

// The welcome note's setting (the welcome module itself brings the whole note layer along).
const SEEDED_SETTING = "tavelo:seeded";

function report(message: string): void {
  const handler = (
    window as unknown as {
      webkit: {
        messageHandlers: { benchFirstPaint: { postMessage(m: string): void } };
      };
    }
  ).webkit.messageHandlers.benchFirstPaint;
  handler.postMessage(message);
}

async function seed(notes: number): Promise<void> {
  const folders = Math.max(1, Math.round(notes / 10));
  let store: LocalStore | undefined;
  const index = createNoteIndex({
    openPersistence: (name, doc) => (store = new LocalStore(name, doc)),
  });
  await index.indexReady();
  const folderIds: string[] = [];
  // One update, as a compacted index is stored.
  index.indexDocument().transact(() => {
    for (let f = 0; f < folders; f++) {
      // A fifth at the top level, the rest one or two levels below.
      const parent =
        f < Math.ceil(folders / 5)
          ? null
          : folderIds[(f * 7) % folderIds.length];
      folderIds.push(index.createFolder(`Folder ${f}`, parent));
      if (f % 25 === 0) index.setFolderPinned(folderIds[f], true);
    }
    for (let n = 0; n < notes; n++) {
      const id = index.createNoteRecord(
        n % 5 === 4 ? null : folderIds[n % folders],
      );
      index.setNoteTitle(id, `Note ${n}`);
      if (n % 50 === 0) index.setNotePinned(id, true);
    }
  });
  if (store === undefined)
    throw new Error("the note index store was not opened");
  await store.whenWritten();
  await store.destroy();
  const settings = await loadStore(SETTINGS_FILE);
  await settings.set(SEEDED_SETTING, true);
  await settings.save();
}

seed(TAVELO_BENCH_NOTES).then(
  () => report("seeded"),
  (error: unknown) => report(`seeding failed: ${String(error)}`),
);
