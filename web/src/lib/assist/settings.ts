// The assistant's providers and its settings per workspace, and what the user is told about
// where their notes go.
import { getSetting, setSetting } from '$lib/settings';

export type ProviderId = 'anthropic' | 'openai' | 'compatible';
export type InsertAction = 'cursor' | 'append' | 'new-note' | 'none';

export interface AssistProvider {
	id: ProviderId;
	name: string;
	/** The host the shell sends to; a compatible server's comes from its base URL. */
	host: string | null;
	needsKey: boolean;
	needsBaseUrl: boolean;
}

// The hosts are those of the shell's fixed endpoints for the two vendors.
export const AssistProviders: readonly AssistProvider[] = [
	{
		id: 'anthropic',
		name: 'Anthropic',
		host: 'api.anthropic.com',
		needsKey: true,
		needsBaseUrl: false
	},
	{ id: 'openai', name: 'OpenAI', host: 'api.openai.com', needsKey: true, needsBaseUrl: false },
	{ id: 'compatible', name: 'OpenAI-compatible', host: null, needsKey: false, needsBaseUrl: true }
];

export const PROVIDER_IDS: readonly ProviderId[] = AssistProviders.map((p) => p.id);

export const defaultModels: Readonly<Record<ProviderId, string>> = {
	anthropic: 'claude-opus-5',
	openai: 'gpt-4o',
	compatible: ''
};

export const INSERT_ACTIONS: readonly InsertAction[] = ['cursor', 'append', 'new-note', 'none'];

export const DEFAULT_CONTEXT_BUDGET = 12000;
const MIN_CONTEXT_BUDGET = 500;

export interface AssistSettings {
	provider: ProviderId;
	baseUrl: string;
	model: string;
	summariseAction: InsertAction;
	writeAction: InsertAction;
	contextBudget: number;
	privacyAcknowledged: boolean;
}

export const settingsKey = (workspaceId: string): string => `tavelo:assist:settings:${workspaceId}`;

export function defaultAssistSettings(): AssistSettings {
	return {
		provider: 'anthropic',
		baseUrl: '',
		model: defaultModels.anthropic,
		summariseAction: 'cursor',
		writeAction: 'cursor',
		contextBudget: DEFAULT_CONTEXT_BUDGET,
		privacyAcknowledged: false
	};
}

function action(value: unknown): InsertAction {
	return INSERT_ACTIONS.includes(value as InsertAction) ? (value as InsertAction) : 'cursor';
}

function budget(value: unknown): number {
	const n = Number(value);
	// Math.round takes halves upward, as the budget rule wants.
	return Number.isFinite(n) && n >= MIN_CONTEXT_BUDGET ? Math.round(n) : DEFAULT_CONTEXT_BUDGET;
}

/** A complete record from whatever was stored; fields of no use are dropped. */
export function normalizeAssistSettings(value: unknown): AssistSettings {
	const raw = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
	const provider = PROVIDER_IDS.includes(raw.provider as ProviderId)
		? (raw.provider as ProviderId)
		: 'anthropic';
	const model = typeof raw.model === 'string' ? raw.model.trim() : '';
	return {
		provider,
		baseUrl: typeof raw.baseUrl === 'string' ? raw.baseUrl.trim() : '',
		model: model || defaultModels[provider],
		summariseAction: action(raw.summariseAction),
		writeAction: action(raw.writeAction),
		contextBudget: budget(raw.contextBudget),
		privacyAcknowledged: raw.privacyAcknowledged === true
	};
}

export async function loadAssistSettings(workspaceId: string): Promise<AssistSettings> {
	return normalizeAssistSettings(await getSetting<unknown>(settingsKey(workspaceId), null));
}

export async function saveAssistSettings(
	workspaceId: string,
	value: unknown
): Promise<AssistSettings> {
	const settings = normalizeAssistSettings(value);
	await setSetting(settingsKey(workspaceId), settings);
	return settings;
}

export function providerEntry(id: ProviderId): AssistProvider {
	return AssistProviders.find((p) => p.id === id) ?? AssistProviders[0];
}

export function providerHost(
	settings: Pick<AssistSettings, 'provider' | 'baseUrl'>
): string | null {
	if (settings.provider !== 'compatible') return providerEntry(settings.provider).host;
	try {
		return new URL(settings.baseUrl.trim()).hostname || null;
	} catch {
		return null;
	}
}

const LOCAL_HOSTS = ['localhost', '127.0.0.1', '::1', '0.0.0.0', '[::1]'];

export function isLocalHost(host: string | null): boolean {
	if (!host) return false;
	const lower = host.toLowerCase();
	return LOCAL_HOSTS.includes(lower) || lower.endsWith('.local');
}

const NOTICE = 'When you use Assist, the notes it references are sent to';

export function privacyNotice(settings: Pick<AssistSettings, 'provider' | 'baseUrl'>): string {
	const host = providerHost(settings);
	if (settings.provider !== 'compatible') {
		const { name } = providerEntry(settings.provider);
		return `${NOTICE} ${name} at ${host}.`;
	}
	if (isLocalHost(host)) return `${NOTICE} a model running on this machine.`;
	if (host) return `${NOTICE} the server at ${host}.`;
	return `${NOTICE} the server at the base URL you configure.`;
}
