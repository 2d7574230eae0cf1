// The few router names the note tree uses, for a page that has no router.
export const page = { url: new URL(location.href) };
export async function goto(): Promise<void> {}
export function resolve(route: string, params: Record<string, string> = {}): string {
	return route.replace(/\[(\w+)\]/g, (_, key: string) => params[key]);
}
