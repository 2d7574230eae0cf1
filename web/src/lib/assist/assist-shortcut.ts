// The assistant's keys, which go before the frame's own.

/** Whether the assistant took the key; it has none yet. */
export function handleAssistShortcut(event: KeyboardEvent): boolean {
	void event;
	return false;
}
