// The profile picture: the chosen image cut to its centred square, drawn at 288 × 288 and
// encoded as JPEG, then kept on the relay, which answers with the picture's address.
import { PROFILE_PICTURE_API_TEXTS, relayApiRequest, type RelayApiRequest } from '$lib/auth';
import { PICTURE_PATH, relayPicture } from '$lib/config/endpoints';

export { PICTURE_PATH };

export const PICTURE_SIZE = 288;
export const PICTURE_QUALITY = 0.88;
export const PICTURE_FAILED = 'Could not update profile picture.';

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
