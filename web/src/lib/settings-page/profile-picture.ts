// The profile picture: the chosen image cut to its centred square, drawn at 288 × 288 and
// encoded as JPEG, then kept on the relay, which answers with the picture's address.
import { PROFILE_PICTURE_API_TEXTS, relayApiRequest, type RelayApiRequest } from '$lib/auth';
import { PICTURE_PATH, relayPicture } from '$lib/config/endpoints';

export { PICTURE_PATH };

export const PICTURE_SIZE = 288;
export const PICTURE_QUALITY = 0.88;
export const PICTURE_FAILED = 'Could not update profile picture.';
export const CHOOSER_TITLE = 'Choose a profile picture';
export const CHOOSER_FAILED = 'Could not open the file chooser.';
export const READ_FAILED = 'Could not read that file.';

// What the chooser offers, and the type each picture gets from its name.
const IMAGE_TYPES: Record<string, string> = {
	png: 'image/png',
	jpg: 'image/jpeg',
	jpeg: 'image/jpeg',
	gif: 'image/gif',
	webp: 'image/webp',
	bmp: 'image/bmp'
};

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/**
 * The desktop app's way to a picture: the shell's own file chooser, which opens on every
 * desktop, with a file-chooser portal or without one, then the chosen file's bytes, which the
 * shell hands out only for a file picked there. Null when the user closed the chooser.
 */
export function createShellPictureChooser(invoke: Invoke): () => Promise<File | null> {
	const shellText = (cause: unknown, fallback: string) =>
		typeof cause === 'string' && cause !== '' ? `${fallback} ${cause}` : fallback;
	return async () => {
		let chosen: unknown;
		try {
			chosen = await invoke('plugin:dialog|open', {
				options: {
					title: CHOOSER_TITLE,
					multiple: false,
					filters: [{ name: 'Images', extensions: Object.keys(IMAGE_TYPES) }]
				}
			});
		} catch (cause) {
			throw new Error(shellText(cause, CHOOSER_FAILED), { cause });
		}
		if (typeof chosen !== 'string' || chosen === '') return null;
		let data: unknown;
		try {
			data = await invoke('read_chosen_file', { path: chosen });
		} catch (cause) {
			throw new Error(shellText(cause, READ_FAILED), { cause });
		}
		if (typeof data !== 'string') throw new Error(READ_FAILED);
		const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
		const name = chosen.slice(chosen.lastIndexOf('/') + 1);
		const dot = name.lastIndexOf('.');
		const type = dot > 0 ? (IMAGE_TYPES[name.slice(dot + 1).toLowerCase()] ?? '') : '';
		return new File([bytes], name, { type });
	};
}

/** The largest square in the middle of a width × height image. */
export function centredSquare(width: number, height: number) {
	const side = Math.min(width, height);
	return { x: (width - side) / 2, y: (height - side) / 2, side };
}

/** The stored profile's picture as an image source: only one the relay serves is shown. */
export const pictureSource = (url: unknown): string | null => relayPicture(url);

function loadImage(file: Blob): Promise<HTMLImageElement> {
	const url = URL.createObjectURL(file);
	return new Promise<HTMLImageElement>((resolve, reject) => {
		const image = new Image();
		image.onload = () => resolve(image);
		image.onerror = () => reject(new Error('Image failed to load'));
		image.src = url;
	}).finally(() => URL.revokeObjectURL(url));
}

export async function preparePicture(file: Blob): Promise<Blob> {
	const image = await loadImage(file);
	const canvas = document.createElement('canvas');
	canvas.width = PICTURE_SIZE;
	canvas.height = PICTURE_SIZE;
	const context = canvas.getContext('2d');
	if (!context) throw new Error('Canvas is unavailable');
	const { x, y, side } = centredSquare(image.naturalWidth, image.naturalHeight);
	context.drawImage(image, x, y, side, side, 0, 0, PICTURE_SIZE, PICTURE_SIZE);
	const jpeg = await new Promise<Blob | null>((resolve) =>
		canvas.toBlob(resolve, 'image/jpeg', PICTURE_QUALITY)
	);
	if (!jpeg) throw new Error('Could not prepare that image.');
	return jpeg;
}

export interface ProfilePictureApi {
	/** Resolves with the address of the stored picture. */
	uploadProfilePicture(image: Blob): Promise<string>;
	removeProfilePicture(): Promise<void>;
}

export function createProfilePictureApi(
	request: RelayApiRequest = relayApiRequest
): ProfilePictureApi {
	return {
		async uploadProfilePicture(image) {
			const answer = await request<{ image?: unknown }>(
				PICTURE_PATH,
				{
					method: 'POST',
					headers: { 'Content-Type': image.type || 'image/jpeg' },
					body: image
				},
				PROFILE_PICTURE_API_TEXTS
			);
			// A success without a usable address would leave the page showing nothing new.
			const source = pictureSource(answer?.image);
			if (!source) throw new Error(PICTURE_FAILED);
			return source;
		},
		async removeProfilePicture() {
			await request(PICTURE_PATH, { method: 'DELETE' }, PROFILE_PICTURE_API_TEXTS);
		}
	};
}
