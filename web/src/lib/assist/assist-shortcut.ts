// The assistant's keys, which the frame asks first.
import { assistController } from './assist-controller';
import { assistCommandFor } from './shortcuts';

/** Whether the assistant took the key press; it then prevents its default. */
export function handleAssistShortcut(event: KeyboardEvent): boolean {
	const command = assistCommandFor(event);
	if (!command) return false;
	event.preventDefault();
	command.run(assistController);
	return true;
}
