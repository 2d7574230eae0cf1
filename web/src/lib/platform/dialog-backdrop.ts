/**
 * For a modal dialog's click handler: closes it when the click fell on its backdrop. Only such
 * a click lands on the dialog element itself outside its box.
 */
export function closeOnBackdropClick(dialog: HTMLDialogElement, event: MouseEvent): void {
	if (event.target !== dialog) return;
	const box = dialog.getBoundingClientRect();
	const inside =
		event.clientX >= box.left &&
		event.clientX <= box.right &&
		event.clientY >= box.top &&
		event.clientY <= box.bottom;
	if (!inside) dialog.close();
}
