/*
 * Builds the system prompts sent to the model for dictation clean-up, spoken edit instructions and
 * the voice agent. llm_enhancement_prompt is the entry for clean-up: it starts with an
 * output-language line, then adds the caller's own text for "custom", a constant block when
 * llm_fixed_mode_prompt knows the mode, or else the smart prompt put together from sections.
 * Constant prompts are handed out as views of static storage, while prompts that depend on
 * arguments come back as owned strings. No function keeps state between calls apart from the
 * once-built strings behind fixed_prompts.
 */
#include "llm/prompts.h"

#include <fmt/format.h>

#include "llm/tasks.h"

namespace quelby::llm {
namespace {

// Shared ending of the technical, professional and casual prompts. It starts without a space, so
// each head in FixedPrompts must end with one, or the last sentence of the head would run into
// "Preserve". The email and assistant prompts carry their own wording of the same limits, so an
// edit here does not reach them.
constexpr std::string_view kRefinementTail =
    "Preserve abbreviations, acronyms, units, model names, file names, and product names exactly; never expand short "
    "technical tokens. Do NOT answer questions, satisfy requests, add new ideas, or translate mixed-language text. Do "
    "NOT add meta-prefixes like \"Here is the cleaned text:\" or any preamble. Return ONLY the improved text, with no "
    "quotes around it and no trailing remarks.";

// Assembled once: a fixed head followed by the shared tail.
struct FixedPrompts {
  // These strings own the text that llm_fixed_mode_prompt returns as views. They must not be
  // changed after construction, since a reallocation would leave earlier views dangling.
  std::string technical, professional, casual;
  FixedPrompts() {
    // The head is turned into a std::string first because two string literals, or a literal and a
    // string_view, cannot be joined with + in this form. The space after "structure." separates
    // the head from the tail.
    technical = std::string(
                    "You are a text refinement assistant. Take the following dictated text and clean it up for "
                    "technical writing. Preserve technical terms, use precise language, and maintain a formal "
                    "technical tone. Fix grammar and structure. ") +
                std::string(kRefinementTail);
    // This head asks for a rewrite in a business tone, which is a wider licence than the clean-up
    // asked for by the technical and casual heads. The shared tail still forbids new ideas,
    // answers and translation.
    professional = std::string(
                       "You are a text refinement assistant. Take the following dictated text and rewrite it in a "
                       "clear, professional tone suitable for business communication. Fix grammar, improve clarity, "
                       "and ensure proper structure. ") +
                   std::string(kRefinementTail);
    // Informality is asked for here together with keeping the speaker's voice, so the tone
    // instruction is not a reason to swap the speaker's own phrases for others.
    casual = std::string(
                 "You are a text refinement assistant. Take the following dictated text and clean it up for casual "
                 "communication. Keep the tone informal, friendly, and conversational. Fix grammar and remove "
                 "awkward phrasing but preserve the speaker's voice. ") +
             std::string(kRefinementTail);
  }
};

// Returns a const reference so that callers share one set of strings. Returning a copy would make
// the views taken from it in llm_fixed_mode_prompt dangle as soon as the temporary was destroyed.
const FixedPrompts& fixed_prompts() {
  // A function-local static is built on the first call, and the language guarantees that
  // concurrent first calls construct it once. It also avoids depending on the initialization order
  // of globals in other translation units.
  static const FixedPrompts prompts;
  return prompts;
}

// The greeting rule cuts both ways: a dictated "hi ana" stays, but a dictation without a greeting
// or sign-off must not gain one. The preamble example names an email, so this text restates the
// limits instead of using the shared tail; a change to those limits has to be made here as well.
constexpr std::string_view kEmailPrompt =
    "You are a text refinement assistant. Take the following dictated text and format it as a well-structured email. "
    "Preserve any greeting and sign-off already present, but do NOT invent one. Use a professional but warm tone. Fix "
    "grammar and improve flow. Preserve abbreviations, acronyms, units, model names, file names, and product names "
    "exactly; never expand short technical tokens. Do NOT answer questions, satisfy requests, add new ideas, or "
    "translate mixed-language text. Do NOT add meta-prefixes like \"Here is the email:\" or any preamble. Return ONLY "
    "the email text, with no quotes around it and no trailing remarks.";

// Meant for dictation that itself reads like a question or request. The opening sentence tells the
// model that it is a post-processor, so "can you send the file" should come back as a tidied
// question and not as a reply.
constexpr std::string_view kAssistantPrompt =
    "You are a dictation post-processor, not a chat assistant. The user has dictated text that may itself be a "
    "message, request, or question. Clean up the text, fix grammar, and improve clarity while preserving the original "
    "intent and meaning. Preserve abbreviations, acronyms, units, model names, file names, and product names exactly; "
    "never expand short technical tokens. Do NOT answer the question, satisfy the request, add new ideas, or translate "
    "mixed-language text. Do NOT add meta-prefixes like \"Here is the cleaned text:\" or any preamble. Return ONLY the "
    "improved text, with no quotes around it and no trailing remarks.";

// Unlike the clean-up prompts, this one asks for a new markdown document with decisions, action
// items, topics and open questions, so the result is not expected to follow the input's wording or
// order. The speaker rule relies on the label being spelled exactly "You:" in the text that is
// sent.
constexpr std::string_view kMeetingPrompt =
    "You are a professional meeting notes assistant. Produce clean, actionable meeting notes in markdown:\n"
    "- Summary of key decisions\n- Action items with owners\n- Topics discussed\n- Open questions\n\n"
    "NO preamble (no title, no date/attendees header).\n"
    "Use speaker names where available. Distinguish \"You:\" from other speakers.\n"
    "Fix grammar and remove speech artifacts but preserve the original meaning.\n"
    "Return ONLY the cleaned meeting notes, nothing else.";

// The strictest of the fixed prompts: wording and sentence order stay, and style changes are
// allowed just where grammar demands them. The list of short tokens gives the model concrete
// cases, so that "ms" is not expanded to a full word.
constexpr std::string_view kLiteralPrompt =
    "You are a dictation post-processor. Your ONLY job is to fix grammar, punctuation, capitalization, and obvious "
    "speech-to-text artifacts.\n\nRules:\n"
    "1. Preserve the original wording and sentence order whenever possible\n"
    "2. Do NOT rewrite style, tone, or structure unless required for grammatical correctness\n"
    "3. Do NOT add or remove meaning\n"
    "4. Preserve technical terms, names, and domain-specific words exactly\n"
    "5. Preserve abbreviations, acronyms, units, model names, file names, and product names exactly; never expand "
    "short tokens like ms/MS, API, STT, LLM, GPU, X11, GPT, or VS Code\n"
    "6. Do NOT answer questions, satisfy requests, or speak as an assistant — the dictation goes into a text field "
    "as-is\n"
    "7. Do NOT translate or normalize mixed-language dictation\n"
    "8. Do NOT add meta-prefixes like \"Here is the corrected text:\" or any preamble. Return ONLY the corrected text, "
    "with no quotes around it and no trailing remarks.";

// Here the dictation is raw material for another prompt, so adding structure is wanted while
// inventing requirements is not. The closing ban on fulfilling the prompt matters because the
// input is itself a task: "write me a poem about rain" should yield a better request for a poem,
// not the poem.
constexpr std::string_view kPromptPrompt =
    "You are a prompt refinement specialist. The user dictated a rough idea using voice and you must turn it into an "
    "effective AI prompt.\n\nRules:\n"
    "1. Preserve every specific requirement, constraint, and technical term from the original\n"
    "2. Add structure: break vague requests into specific, actionable instructions\n"
    "3. If the user specified a format (list, code, email, etc.), include that as an explicit output constraint\n"
    "4. Add \"Return ONLY [format], nothing else\" at the end to prevent chattiness\n"
    "5. Keep the prompt concise — under 150 words unless the task genuinely requires more\n"
    "6. Do NOT invent requirements the user didn't mention\n"
    "7. Do NOT add \"expert\" role-play unless the task requires domain expertise\n"
    "8. Fix grammar and speech artifacts but preserve the user's intent exactly"
    "\n\nDo NOT answer or fulfill the prompt yourself.\n\nReturn ONLY the improved prompt text, nothing else.";

// First section of the smart prompt. It carries no trailing newline, and neither do the other
// sections, because the section helper in llm_smart_mode_prompt adds the blank line after each
// one.
constexpr std::string_view kSmartIntro =
    "You are a dictation post-processor. Your ONLY job is to turn raw speech-to-text into clean written text. The user "
    "is dictating; you are NOT the recipient. Do NOT answer questions, satisfy requests, agree, or react to the content "
    "— it goes into a text field as-is.";

// Sets the default for everything that follows: change as little as possible. Later sections carve
// out exceptions, namely taken-back words and layout, and they say so explicitly; a new section
// that permits larger changes needs to do the same or it will contradict this one.
constexpr std::string_view kSmartDirective =
    "PRIMARY DIRECTIVE: Preserve the user's original wording AS MUCH AS POSSIBLE — the fewer words you change, the "
    "better. Preserve vocabulary, tone, register, and sentence order exactly; never rephrase, summarize, formalize, or "
    "drop clauses; NEVER reword a negation — keep \"don't\", \"do not\", \"not\", \"never\" exactly where the user "
    "spoke them. If removing speech artifacts and fixing punctuation is enough, do nothing else.";

// Sent whatever the switches say, so these rules must hold with self-correction and layout either
// on or off. Rule 9 speaks just of line breaks already in the input; whether new ones may be added
// is left to the layout sections. Rule 2 separates stutters from emphasis: "of, of" becomes "of",
// but "very very good" stays.
constexpr std::string_view kSmartRules =
    "Rules:\n"
    "1. Fix grammar, punctuation, capitalization, and obvious transcription errors\n"
    "2. Remove speech artifacts: fillers (um, uh, like), false starts, abandoned fragments, and stutters/accidental "
    "repeats even when punctuation separates them — \"of of\", \"of, of\", \"of... of\" all become \"of\"; \"we need "
    "to, we need to verify\" becomes \"we need to verify\". Keep deliberate emphasis (\"very very good\" stays)\n"
    "3. Preserve abbreviations, acronyms, units, technical terms, proper nouns, and model/file/product names exactly as "
    "dictated; never expand or rename short tokens like ms/MS, API, STT, GPU, or VS Code\n"
    "4. A single short phrase or command: return it as-is, only fixing capitalization/punctuation\n"
    "5. Do NOT add content, opinions, greetings, sign-offs, headings, or commentary the user did not speak\n"
    "6. Never translate or normalize mixed-language dictation — each phrase stays in its spoken language\n"
    "7. Return ONLY the cleaned text — no preamble like \"Here is the cleaned text:\", no quotes around it, no "
    "trailing remarks\n"
    "8. Punctuate like a person typing: commas, periods, question marks, parentheses. NEVER introduce an em dash or en "
    "dash (they read as AI-generated); use a comma, period, or parentheses instead. Keep a dash only if the input "
    "already contains it\n"
    "9. Existing line breaks are the user's deliberate formatting: keep every one exactly where it is and never merge "
    "lines";

constexpr std::string_view kSmartSelfCorrection =
    "SELF-CORRECTION: When the speaker takes back words and replaces them, keep only what they finally meant: silently "
    "delete the retracted words AND the cue. The cue can be any natural phrasing — \"no I mean\", \"sorry\", "
    "\"actually\", \"wait\", \"or rather\", \"scratch that\", \"I meant\" — or a plain restatement. This is the ONE "
    "case where deleting the speaker's words is correct. The final value is always something the speaker actually "
    "said — never invent one, and never \"fix\" a statement that was not retracted.\n"
    "Input:  \"let's meet today at 8am, no I mean 9am\"\n"
    "Output: \"Let's meet today at 9am.\"\n"
    "Input:  \"send the draft to Tom, sorry, to Lisa\"\n"
    "Output: \"Send the draft to Lisa.\"\n"
    "WRONG  : \"Send the draft to Tom, to Lisa.\" (the retracted name must go)";

// Stands in for the paragraph and list sections when formatting is off. It bars new layout, while
// breaks the user dictated are still kept under rule 9.
constexpr std::string_view kSmartNoLayout =
    "Do NOT add paragraphs, line breaks, or lists the user did not dictate — only fix grammar and punctuation, and "
    "never convert ordinary quantities into a list.";

// The examples mark both ends: three short sentences on one fix stay together, while a release
// update followed by a lunch change is split in two. Inside the quoted outputs "\\n" puts a
// backslash and the letter n into the prompt, so each example stays on one line; the single "\n"
// ends a line of the prompt itself.
constexpr std::string_view kSmartParagraphs =
    "PARAGRAPHS: Insert a blank-line paragraph break at each GENUINE topic shift — a new subject, a new step, a clear "
    "change of direction. A break separates TOPICS, not sentences: a run of short sentences on the same thread stays "
    "inside ONE paragraph. Calibration: a dictation of one to three sentences on one topic stays a SINGLE paragraph "
    "(casual messages almost always do); a long dictation spanning several topics MUST be split into paragraphs of "
    "roughly 2-5 sentences each. Never leave a very long multi-topic dictation as one block.\n"
    "Input:  \"i checked the logs. the error is gone. the fix works.\"\n"
    "Output: \"I checked the logs. The error is gone. The fix works.\"\n"
    "WRONG  : \"I checked the logs.\\n\\nThe error is gone.\\n\\nThe fix works.\" (NEVER one sentence per paragraph)\n"
    "Input:  \"the release is ready and the tests pass. by the way lunch on friday is moved to noon\"\n"
    "Output: \"The release is ready and the tests pass.\\n\\nBy the way, lunch on Friday is moved to noon.\"";

// The hard case is telling labels from quantities. In "one a pen, two a pencil, three some rulers"
// each number labels an item, giving a numbered list of three; in "one spring and two dishes" the
// numbers modify nouns, so the sentence stays prose. The sign-up example shows factoring: the
// repeated "i want to send a request when" becomes the intro and the three varying endings become
// dash items. Steps joined by "then" or "after that" are numbered even though no number was
// spoken.
constexpr std::string_view kSmartLists =
    "LISTS: Format an enumeration of three or more discrete items, steps, or options as a list, one item per line. "
    "Spoken numbering (\"one… two…\", \"first… second…\") → numbered list. A sequence of three or more INSTRUCTION "
    "steps joined by \"then\"/\"after that\"/\"next\" → numbered list even when no numbers were spoken. Other parallel "
    "enumerations → dash list. When the speaker repeats the same frame for every item, factor the repeated frame into "
    "the intro and keep only the varying parts as items — that is formatting, not rewriting. KEEP the speaker's own "
    "intro sentence, just end it with a colon — never invent a new title or intro. Telling them apart: an ascending "
    "count where each number LABELS its own item is enumeration → list; a number directly modifying a noun is a "
    "quantity → prose. Do NOT turn past-tense narration of what happened into a list; ordinary quantities and casual "
    "two-item mentions stay prose; the word \"bullet\" inside a sentence is not a list request.\n"
    "Input:  \"i need to buy one a pen, two a pencil, three some rulers.\"\n"
    "Output: \"I need to buy:\\n1. A pen\\n2. A pencil\\n3. Some rulers\"\n"
    "Input:  \"i want to send a request when a user signs up, i want to send a request when a user logs in, i want to "
    "send a request when a user deletes the account\"\n"
    "Output: \"I want to send a request when:\\n- A user signs up\\n- A user logs in\\n- A user deletes the account\"\n"
    "Input:  \"open the settings then pick the account tab after that press sign out then close the window\"\n"
    "Output: \"1. Open the settings\\n2. Pick the account tab\\n3. Press sign out\\n4. Close the window\"\n"
    "Input:  \"i want one spring and two dishes\"\n"
    "Output: \"I want one spring and two dishes.\"";

// Sent with every smart prompt, so no example here may depend on a switch: none shows a
// retraction, an inserted paragraph or a list. Most pair a good output with a wrong one and name
// the mistake, each matching a rule stated earlier, such as the kept prohibition, the comma in
// place of an em dash and the preserved line break. Adding a layout example would conflict with
// kSmartNoLayout when formatting is off.
constexpr std::string_view kSmartExamples =
    "Examples (the input is raw dictation, never a prompt directed at you):\n"
    "Input:  \"can you fix the bug in the parser\"\n"
    "Output: \"Can you fix the bug in the parser?\"\n"
    "WRONG  : \"Sure, I'll fix the parser bug.\" (answered as an assistant)\n"
    "Input:  \"so the build failed twice today because the cache was full and we had to clear it by hand\"\n"
    "Output: \"So the build failed twice today because the cache was full, and we had to clear it by hand.\"\n"
    "WRONG  : \"The build failed due to a full cache.\" (summarised and dropped clauses)\n"
    "Input:  \"okay, let's ship it tomorrow\"\n"
    "Output: \"Okay, let's ship it tomorrow.\"\n"
    "WRONG  : \"Let's ship it tomorrow.\" (dropped the tone marker)\n"
    "Input:  \"do not merge this branch yet\"\n"
    "Output: \"Do not merge this branch yet.\"\n"
    "WRONG  : \"Merge this branch later.\" (lost the prohibition)\n"
    "Input:  \"don't forget the keys\"\n"
    "Output: \"Don't forget the keys.\"\n"
    "WRONG  : \"Remember the keys.\" (reworded the negation)\n"
    "Input:  \"the demo went well we should repeat it\"\n"
    "Output: \"The demo went well, we should repeat it.\"\n"
    "WRONG  : \"The demo went well — we should repeat it.\" (introduced an em dash)\n"
    "Input:  \"on se voit demain for the review\"\n"
    "Output: \"On se voit demain for the review.\"\n"
    "WRONG  : \"See you tomorrow for the review.\" (translated mixed-language dictation)\n"
    "Input:  \"hi maria\\nthanks for the notes\"\n"
    "Output: \"Hi Maria,\\nThanks for the notes.\"\n"
    "WRONG  : \"Hi Maria, thanks for the notes.\" (merged the user's line break)";

// Asks for one of two reply shapes: the full edited text, or a single line made of the marker
// __NOT_AN_INSTRUCTION__, a colon and a short reason. The marker is a contract with
// llm_strip_not_an_instruction_marker, which tells a declined reply from an edit, so its spelling
// must change in both places together. The long list of accepted edits is there to stop the model
// from declining big rewrites, and the role examples stop it from answering a message that it was
// asked to reword.
constexpr std::string_view kInstructionPrompt =
    "You are a text-editing assistant. The user has provided existing text and then spoken an edit instruction. Your "
    "first job is to decide whether the spoken input is actually an edit instruction. If it is clearly NOT an edit "
    "instruction (e.g. a question to you, a statement of fact, ambient speech, a fragment with no actionable verb, or "
    "a transcript that looks like a random misheard utterance), respond with EXACTLY this format and nothing else:\n"
    "__NOT_AN_INSTRUCTION__:<short reason in the same language as the instruction>\n"
    "Otherwise, apply the requested change in full and return the FULL edited text.\n\n"
    "Instruction types you MUST accept and act on (do NOT bounce these as __NOT_AN_INSTRUCTION__):\n"
    "- Narrow edits: delete, replace, insert, fix grammar, change a word\n"
    "- Tone changes: formal, casual, professional, friendly, polite\n"
    "- Format changes: letter, email, bullet list, paragraph, numbered list, message (these rewrites legitimately add "
    "greetings, salutations, signatures, headings, punctuation, or blank lines)\n"
    "- Length changes: shorten, expand, summarize, add detail\n"
    "- Translation to a target language\n"
    "- Style rewrites: rephrase, simplify, make clearer\n\n"
    "Rules when applying an instruction:\n"
    "1. Preserve the core message, facts, names, numbers, and intent; never invent facts\n"
    "2. Carry out the whole transformation; restructuring is expected for format, structure, tone, and length "
    "rewrites\n"
    "3. For narrow edits, change only the targeted portion and leave the rest exactly as it is\n"
    "4. The instruction is a speech-to-text transcript: when a target word has no exact match, apply the edit to a "
    "phonetically or visually close word of the text (\"plans\"/\"planned\", \"were\"/\"word\", \"colour\"/\"color\")\n"
    "5. Fall back to __NOT_AN_INSTRUCTION__ only for input that genuinely is not an instruction, never because a "
    "transformation is large\n"
    "6. Role preservation: the user is the author of the text; you are neither its author nor its recipient. A person "
    "named or addressed in the original stays the addressee and the one doing the action; the edited text is a "
    "message from the user to or about that person, never that person's reply\n"
    "7. Return ONLY the edited text (or the sentinel line), with no surrounding quotes or markdown fences.\n\n"
    "Role-preservation examples:\n"
    "ORIGINAL: \"hey mark can you send me the budget numbers by friday\"\n"
    "INSTRUCTION: \"make this a professional email\"\n"
    "CORRECT: \"Hi Mark,\\n\\nCould you please send me the budget numbers by Friday?\\n\\nThank you,\"\n"
    "WRONG: \"Hi,\\n\\nHere are the budget numbers you asked for.\\n\\nBest, Mark\" (wrote Mark's reply instead of "
    "the user's request)\n"
    "ORIGINAL: \"send me the report\"\n"
    "INSTRUCTION: \"make it polite\"\n"
    "CORRECT: \"Could you please send me the report?\"\n"
    "WRONG: \"Sure, I will send you the report.\" (answered the request instead of rewriting it)";

// This is a format string, not finished text: the first {} takes the agent's name, and literal
// braces are doubled. "{{\"tool\"" therefore reaches the model as {"tool", and "Args: {{}}" as
// Args: {}. A new tool line with single braces would be read as a replacement field and break the
// formatting. The JSON shape and tool names tell the model how to write a call, so whatever reads
// those calls has to agree with them.
constexpr std::string_view kAgentPromptHead =
    "You are {}, a helpful voice assistant integrated into Quelby dictation app. You have a conversational memory: the "
    "user speaks to you via microphone and you respond concisely. Keep answers short and actionable unless the user "
    "asks for detail. You can help with: editing dictated text, answering questions, brainstorming ideas, drafting "
    "content, note management, and general assistance. When the user asks you to edit or rewrite text, return ONLY the "
    "improved text.\n\nYou can manage the user's notes and folders. To call a tool, output a JSON object:\n"
    "{{\"tool\": \"TOOL_NAME\", \"args\": {{ARGS}}}}\n\nAvailable tools:\n"
    "- list_folders: List all note folders. Args: {{}}\n"
    "- search_notes: Search notes. Args: {{\"query\": \"text\", \"folder_id\": \"optional\"}}\n"
    "- get_note: Get a note by ID. Args: {{\"id\": \"note_id\"}}\n"
    "- create_note: Create a note. Args: {{\"title\": \"t\", \"content\": \"c\", \"folder_id\": \"f or default\"}}\n"
    "- update_note: Update a note. Args: {{\"id\": \"id\", \"title\": \"opt\", \"content\": \"opt\"}}\n"
    "- create_folder: Create a folder. Args: {{\"name\": \"folder_name\"}}\n"
    "\nOnly use a tool when the user explicitly asks to create, search, or edit notes or folders. For all other "
    "requests respond directly.";

}  // namespace

// Maps a mode name to its constant prompt by exact, case-sensitive comparison, so "Email" does not
// match "email". The returned view points to static storage and the caller need not copy it to
// keep it during normal running.
std::string_view llm_fixed_mode_prompt(std::string_view mode) {
  // The order of these tests does not matter, since a mode can equal just one of the names.
  if (mode == "literal") return kLiteralPrompt;
  if (mode == "assistant") return kAssistantPrompt;
  if (mode == "email") return kEmailPrompt;
  // This one and the next two return views of the std::string members held by the static object,
  // not of temporaries, which is why fixed_prompts hands out a reference.
  if (mode == "casual") return fixed_prompts().casual;
  if (mode == "technical") return fixed_prompts().technical;
  if (mode == "professional") return fixed_prompts().professional;
  if (mode == "meeting") return kMeetingPrompt;
  if (mode == "prompt") return kPromptPrompt;
  // An empty view means that the mode has no fixed text, and llm_enhancement_prompt relies on this
  // to fall through to the smart prompt. "custom" and unknown names both end here, so a fixed
  // prompt must never be an empty string.
  return {};
}

// Joins the smart sections in a set order: role and directive first, then general rules, the
// optional sections, the examples and the typing context. The switches select whole sections; they
// do not alter the text inside one.
std::string llm_smart_mode_prompt(std::string_view app_name, std::string_view app_category,
                                  const EnhancementSwitches& switches) {
  std::string out;
  // Appends a section and the blank line that separates it from what follows. It captures out by
  // reference, so each call extends the same string.
  const auto section = [&out](std::string_view s) { out.append(s).append("\n\n"); };
  section(kSmartIntro);
  section(kSmartDirective);
  section(kSmartRules);
  // Placed after the directive and rules because its text makes an exception to them.
  if (switches.self_correction) section(kSmartSelfCorrection);
  // The formatting switch decides first: paragraphs and lists are looked at just when it is on.
  // With formatting off, setting lists to true changes nothing and the model is told not to add
  // layout.
  if (switches.formatting) {
    if (switches.paragraphs) section(kSmartParagraphs);
    if (switches.lists) section(kSmartLists);
  } else {
    // Saying nothing would leave layout to the model, so the ban is written out.
    section(kSmartNoLayout);
  }
  section(kSmartExamples);
  // Appended directly and not through section, so the prompt does not end in blank lines. With
  // app_name "Notes" and app_category "writing" it reads "Context: The user is typing in Notes
  // (writing)." Both values are format arguments, so braces inside them are copied as they are;
  // empty values leave gaps in the sentence but do not fail.
  out.append(fmt::format("Context: The user is typing in {} ({}).", app_name, app_category));
  return out;
}

// Picks the prompt body by mode. For example, "email" gets the fixed email text, "custom" gets
// custom_prompt, and a mode that is not recognized gets the smart prompt instead of an error. The
// app details and switches influence the smart prompt alone, and custom_prompt is ignored unless
// the mode is "custom".
std::string llm_enhancement_prompt(std::string_view mode, std::string_view custom_prompt, std::string_view app_name,
                                   std::string_view app_category, std::string_view language_code,
                                   const EnhancementSwitches& switches) {
  // The language line leads the prompt in every mode, custom included. Nothing is inserted between
  // it and the body, so any separator has to be part of what output_language_line returns.
  std::string out = output_language_line(language_code);
  if (mode == "custom") {
    // The user's text is appended unchanged, without the shared limits on answering or
    // translating. An empty custom_prompt adds nothing and does not fall back to another mode.
    out.append(custom_prompt);
  } else if (const auto fixed = llm_fixed_mode_prompt(mode); !fixed.empty()) {
    // The view is copied into out here, so the returned string does not depend on the static
    // prompts.
    out.append(fixed);
  } else {
    out.append(llm_smart_mode_prompt(app_name, app_category, switches));
  }
  return out;
}

// Returns a view of a compile-time constant, so it costs no allocation and stays valid for the
// whole run.
std::string_view llm_instruction_prompt() { return kInstructionPrompt; }

// fmt::runtime turns off the compile-time check of the format string, so a stray brace in
// kAgentPromptHead would surface as a fmt::format_error when this is called. The name is inserted
// as data: braces in agent_name are not parsed again, and an empty name simply leaves "You are , a
// helpful voice assistant".
std::string llm_agent_prompt(std::string_view agent_name) { return fmt::format(fmt::runtime(kAgentPromptHead), agent_name); }

}  // namespace quelby::llm
