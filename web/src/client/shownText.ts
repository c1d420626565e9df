// Texts others chose (room names and topics) as the page draws them: cut to a length that fits
// where they are shown, as a room name of a megabyte would otherwise be drawn whole.
export const NAME_MAX_CHARS = 120;
export const TOPIC_MAX_CHARS = 400;

// `text` cut to `max` characters (code points, so that no pair is split), with an ellipsis.
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  const head = Array.from(text.slice(0, max * 2));
  if (head.length <= max && text.length <= max * 2) return text;
  return `${head.slice(0, max).join("")}…`;
}

export const shownName = (name: string): string => cutText(name, NAME_MAX_CHARS);
export const shownTopic = (topic: string): string => cutText(topic, TOPIC_MAX_CHARS);
