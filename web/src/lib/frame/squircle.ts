// Squircle corners: engines that know `corner-shape` draw them for the class `squircle` from the
// global style; elsewhere (WebKitGTK among them) the element has to be clipped to the shape.

export function supportsCornerShape(): boolean {
	return typeof CSS !== 'undefined' && CSS.supports('corner-shape', 'squircle');
}
