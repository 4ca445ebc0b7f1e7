// Replies to polled commands may arrive late and out of order. A PollGuard
// decides which of them still count: only the reply to the latest poll, and
// only while the component is shown and none of its own actions runs.
//
//   const ticket = guard.beginPoll();        // null: skip this poll
//   … await the reply …
//   if (guard.accepts(ticket)) apply(reply);
//
// An action raises the number too, so a poll that was already on its way when
// the action began is dropped, whatever its reply says. Actions may overlap (two
// unrelated buttons pressed one after the other): polling resumes once the last
// of them has ended.
export class PollGuard {
  #sequence = 0;
  #actionsInFlight = 0;
  #shown = true;

  beginPoll() {
    if (this.actionInFlight || !this.#shown) return null;
    this.#sequence += 1;
    return this.#sequence;
  }

  accepts(ticket) {
    return ticket !== null && this.#shown && !this.actionInFlight && ticket === this.#sequence;
  }

  beginAction() {
    this.#sequence += 1;
    this.#actionsInFlight += 1;
  }

  endAction() {
    this.#sequence += 1;
    this.#actionsInFlight = Math.max(0, this.#actionsInFlight - 1);
  }

  get actionInFlight() {
    return this.#actionsInFlight > 0;
  }

  get shown() {
    return this.#shown;
  }

  hide() {
    this.#shown = false;
    this.#sequence += 1;
  }

  show() {
    this.#shown = true;
  }
}
