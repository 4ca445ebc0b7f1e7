// What stands where a list or a value will be while its read has not answered
// (useReads' `reading`): never an empty list or an unknown value that nothing
// said.
export const READING = 'Reading…';

export function Reading({ reading }) {
  return reading ? <p className="muted reading">{READING}</p> : null;
}
