export { migrateWelcomeNote } from './welcome-note';
export { stripWelcomeCta } from './welcome-cta';
