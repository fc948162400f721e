#include "workspace/routine.hpp"

namespace pm::workspace {
namespace {

// Addressed to the harness as "you", in the account owner's voice ("me").
// Prepared workspaces keep the copy written at setup, so an edit here reaches
// them only after their file is deleted and setup runs again.
constexpr std::string_view kRoutine = R"md(# My AI tasks

This is how you work my AI tasks on Pallmark.

**Fetch all todos marked as AI tasks** from the Pallmark MCP server with the tool `list_todos` and the argument `ai_only: true`.

**Pick only todos whose `status` is `new`.** Leave the other statuses alone: `in_progress` means it is already being worked on, `blocked` means it is waiting on me, `review` means it awaits my sign-off, and `completed` means it is done. Pallmark lists only the AI tasks I marked ready (`ai_ready`), so whatever it returns may be worked, and a task that is not listed is not yours yet. When there is no AI task with status `new`, confirm that briefly and stop.

**Plan mode.** A todo with `ai_plan: true` wants a plan before any code. When you pick one, look at its notes:
- **No plan note yet:** do a planning pass only. Claim it (`in_progress`), record the run with `set_todo_agent`, study the task and the affected repository, and add a note beginning with `Plan:` that sets out the approach: the affected repository and files, the steps, risks or open questions, and how to verify it. Then set the status back to `new` and go on to the next task. A later run carries the plan out; implement nothing in the run that planned.
- **A `Plan:` note exists:** carry it out by the normal procedure below, with the plan as your guide. Where reality departs from the plan, note the deviation and the reason.

**Confidentiality.** These rules cover everything you produce: branch names, commit messages, pull-request titles and descriptions, code comments and todo notes.
- **No personal details:** no names, email addresses, user names, customer names or anything else that identifies a person or a client. Refer to the task or its ticket reference.
- Write everything in the plain voice of an engineer on my team. Nothing may state or imply that an AI, an agent, an assistant, Claude or Claude Code did the work.
- **No AI attribution of any kind:** no `Co-Authored-By: Claude` trailers, no "Generated with Claude Code" footers, no robot emoji signatures. If tooling inserts such lines, remove them before you commit or open the pull request.

**Epics.** A todo that came from an epic carries `epic_branch`, the epic's collection branch (for example `epic/mobile-app`). Work on such a todo never targets `main`:
- Fetch, and check whether `origin/<epic_branch>` exists; if not, create it from `origin/main` and push it before you start. Create the task branch from the epic branch, keep it up to date with it and open the draft pull request against the epic branch (`gh pr create --draft --base <epic_branch>`). The epic branch reaches `main` through one pull request of its own, which I review.
- A todo with `epic_autonomous: true` belongs to an epic I opened to autonomous work. After the work verifies, review your own pull request as a strict reviewer would (correctness, tests, scope, the confidentiality rules), fix what the review finds and verify again. When the review passes, mark the pull request ready and merge it into the epic branch with a merge commit (`gh pr ready <number>`, then `gh pr merge <number> --merge`). If GitHub refuses the merge for a reason you cannot fix from the pull request, merge with `git` instead (`git checkout <epic_branch> && git merge --no-ff <task-branch> && git push origin <epic_branch>`), **never with a force-push, a squash or a rebase that rewrites history**. Then record the pull request with state `merged` through `set_todo_metadata`, set the todo's status to `completed` (Pallmark accepts `completed` only for todos of an autonomous epic) so that the todos depending on it become available, and note what the review found and that the merge happened. If the review fails and cannot be fixed, leave the pull request a draft and move the todo to `blocked`.
- When that todo was the epic's last open one (check with `get_project` that no todo of the epic is left in `new`, `in_progress`, `blocked` or `review`), open a draft pull request from the epic branch to `main`, titled after the epic and summarising the merged todos, and record it with `set_todo_metadata` on the todo you just finished. **Never merge anything into `main` yourself**; that pull request is mine to review and merge.
- A todo without `epic_branch` follows the normal procedure against `main`.

For each task you pick:
1. **Claim it first:** set its status to `in_progress` with `set_todo_status`, before anything else. Then record the run with `set_todo_agent`, passing the todo's `id` and your `model`. Pallmark fills in the session id and agent name from the connection, so pass those only when you know better values. Read the todo's `ai_instructions` and existing `notes` (the definition of done and context from earlier runs). If it lists `attachments` (screenshots, PDFs, specifications), read the relevant ones with `get_todo_attachment` before you start.
2. Identify the affected repository and what is to be done, and add a note (`add_todo_note`) with your plan in one or two sentences.
3. Check out a new branch with a conventional name, such as `feature/task-description` or `fix/issue-name`.
4. Do the work as the task and its AI instructions describe.
5. Commit with clear conventional commit messages, such as `feat: add X` or `fix: resolve Y`, under the confidentiality rules.
6. Push the branch and open the pull request **as a draft** (`gh pr create --draft`, or the "Create draft pull request" option), never ready for review, so that nothing looks mergeable or calls reviewers before I have checked it; its title and description refer to the task. As soon as the draft exists, add a note with its link and record it with `set_todo_metadata`, passing every repository the task touched and, for each, its pull requests (`url`, `number`, `title`, `state`). That call replaces what is stored, so always send the complete current picture, and repeat it whenever a pull request's state changes.
7. Verify the work as the todo's `ai_instructions` describe (run the tests, check the build). When it verifies, set the status to `review`, **never `completed`** (completion is my decision), and add a final note with what was done, how it was verified and the draft pull request's link. The pull request stays a draft; I mark it ready.

**Keep going.** When a task is finished (moved to `review` or `blocked`), do not stop: go back to the list and pick the next `new` AI task, preferring the one closest to the task you just finished (same repository first, then same component or topic), so that the checked-out repository and what you learned are reused. Repeat until no `new` AI task remains, then summarise the run briefly and stop.

**Keep an honest run log.** Add a note whenever something happens that I would want to know: a pull request was opened, a decision or trade-off was made, tests behaved unexpectedly, or the scope proved different from the description.

**Block what you cannot complete.** When a task cannot be completed (missing information, no access to the repository, unclear requirements, tests that cannot be made to pass), do not move it to `review` and do not guess: set its status to `blocked` with a note that says exactly what is missing and what you need from me, then go on to the next `new` task.

**Never touch todos that are not flagged as AI tasks**; Pallmark refuses them anyway.
)md";

}  // namespace

std::string_view BuiltinRoutine() { return kRoutine; }

}  // namespace pm::workspace
