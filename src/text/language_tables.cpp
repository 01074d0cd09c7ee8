#include "text/language_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.h"
#include "text/rule_text.h"

namespace quelby::text {
namespace {

namespace ct = core::text;

// The paragraph commands are phrases only: a bare "Absatz", "paragraphe",
// "párrafo", "paragrafo", "parágrafo" or "alinea" is an everyday noun ("im
// letzten Absatz steht"), and taking it as a command would break ordinary
// speech into paragraphs.

// English
constexpr std::string_view kEnLineBreaks[] = {"new line", "next line"};
constexpr std::string_view kEnParagraphs[] = {"new paragraph", "break here", "split here"};
constexpr std::string_view kEnBacktracks[] = {"actually", "i mean", "sorry"};
constexpr SymbolName kEnSymbols[] = {
    {"em dash", "—"},
    {"em-dash", "—"},
    {"en dash", "–"},
    {"en-dash", "–"},
    {"ellipsis", "…"},
    {"hashtag", "#"},
    {"at sign", "@"},
    {"at symbol", "@"},
    {"ampersand", "&"},
    {"percent sign", "%"},
    {"tilde", "~"},
    {"underscore", "_"},
    {"forward slash", "/"},
    {"backslash", "\\"},
    {"trademark symbol", "™"},
    {"registered symbol", "®"},
    {"copyright symbol", "©"},
    {"degree symbol", "°"},
};
constexpr std::string_view kEnTransitions[] = {
    "however", "also", "additionally", "furthermore", "moreover", "meanwhile", "first", "firstly", "second",
    "secondly", "third", "thirdly", "next", "then", "finally", "lastly", "in conclusion", "on the other hand",
    "in addition", "for example", "for instance", "in summary", "overall", "regarding", "as for", "anyway",
    "besides", "therefore", "in contrast",
};

// German
constexpr std::string_view kDeLineBreaks[] = {"neue zeile", "nächste zeile"};
constexpr std::string_view kDeParagraphs[] = {"neuer absatz", "zeilenumbruch"};
constexpr std::string_view kDeBacktracks[] = {"eigentlich", "ich meine"};
constexpr SymbolName kDeSymbols[] = {
    {"Gedankenstrich", "—"},
    {"Auslassungspunkte", "…"},
    {"Pünktchen", "…"},
    {"Hashtag", "#"},
    {"Raute", "#"},
    {"Klammeraffe", "@"},
    {"at-Zeichen", "@"},
    {"Et-Zeichen", "&"},
    {"Und-Zeichen", "&"},
    {"Prozentzeichen", "%"},
    {"Tilde", "~"},
    {"Unterstrich", "_"},
    {"Schrägstrich", "/"},
    {"Rückwärtsschrägstrich", "\\"},
    {"Markenzeichen", "™"},
    {"Copyright-Zeichen", "©"},
    {"Gradzeichen", "°"},
};
constexpr std::string_view kDeTransitions[] = {
    "außerdem", "zudem", "darüber hinaus", "des weiteren", "jedoch", "allerdings", "dennoch", "trotzdem",
    "zunächst", "erstens", "zweitens", "drittens", "dann", "danach", "anschließend", "schließlich",
    "zum schluss", "zusammenfassend", "andererseits", "zum beispiel", "beispielsweise", "insgesamt", "übrigens",
    "daher", "deshalb", "folglich", "im gegensatz dazu",
};

// French
constexpr std::string_view kFrLineBreaks[] = {"nouvelle ligne", "à la ligne"};
constexpr std::string_view kFrParagraphs[] = {"nouveau paragraphe", "saut de ligne"};
constexpr std::string_view kFrBacktracks[] = {"en fait", "je veux dire", "plutôt"};
constexpr SymbolName kFrSymbols[] = {
    {"tiret cadratin", "—"},
    {"tiret long", "—"},
    {"tiret demi-cadratin", "–"},
    {"points de suspension", "…"},
    {"dièse", "#"},
    {"croisillon", "#"},
    {"arobase", "@"},
    {"esperluette", "&"},
    {"symbole pourcentage", "%"},
    {"tilde", "~"},
    {"tiret bas", "_"},
    {"souligné", "_"},
    {"barre oblique", "/"},
    {"barre oblique inversée", "\\"},
    {"marque déposée", "®"},
    {"symbole copyright", "©"},
    {"symbole degré", "°"},
};
constexpr std::string_view kFrTransitions[] = {
    "cependant", "toutefois", "néanmoins", "de plus", "en outre", "par ailleurs", "premièrement",
    "deuxièmement", "troisièmement", "d'abord", "ensuite", "puis", "enfin", "finalement", "pour conclure",
    "en conclusion", "d'autre part", "par exemple", "en résumé", "globalement", "par conséquent", "donc",
    "en revanche", "au contraire",
};

// Spanish
constexpr std::string_view kEsLineBreaks[] = {"nueva línea", "salto de línea"};
constexpr std::string_view kEsParagraphs[] = {"nuevo párrafo", "salto de párrafo"};
constexpr std::string_view kEsBacktracks[] = {"en realidad", "quiero decir"};
constexpr SymbolName kEsSymbols[] = {
    {"guion largo", "—"},
    {"raya", "—"},
    {"guion mediano", "–"},
    {"puntos suspensivos", "…"},
    {"almohadilla", "#"},
    {"numeral", "#"},
    {"arroba", "@"},
    {"ampersand", "&"},
    {"signo et", "&"},
    {"símbolo de porcentaje", "%"},
    {"virgulilla", "~"},
    {"guion bajo", "_"},
    {"barra", "/"},
    {"barra invertida", "\\"},
    {"marca registrada", "®"},
    {"derechos de autor", "©"},
    {"símbolo de grado", "°"},
};
constexpr std::string_view kEsTransitions[] = {
    "sin embargo", "no obstante", "además", "asimismo", "por otra parte", "primero", "en primer lugar",
    "segundo", "tercero", "luego", "después", "entonces", "finalmente", "por último", "en conclusión",
    "para concluir", "por ejemplo", "en resumen", "en general", "por lo tanto", "por consiguiente", "en cambio",
    "por el contrario",
};

// Italian
constexpr std::string_view kItLineBreaks[] = {"nuova riga", "a capo"};
constexpr std::string_view kItParagraphs[] = {"nuovo paragrafo", "interruzione di riga"};
constexpr std::string_view kItBacktracks[] = {"in realtà", "voglio dire"};
constexpr SymbolName kItSymbols[] = {
    {"trattino lungo", "—"},
    {"lineetta", "—"},
    {"trattino medio", "–"},
    {"puntini di sospensione", "…"},
    {"cancelletto", "#"},
    {"chiocciola", "@"},
    {"e commerciale", "&"},
    {"simbolo percentuale", "%"},
    {"tilde", "~"},
    {"trattino basso", "_"},
    {"barra obliqua", "/"},
    {"barra rovesciata", "\\"},
    {"marchio registrato", "®"},
    {"simbolo copyright", "©"},
    {"simbolo del grado", "°"},
};
constexpr std::string_view kItTransitions[] = {
    "tuttavia", "però", "inoltre", "in aggiunta", "d'altra parte", "innanzitutto", "primo", "in primo luogo",
    "secondo", "terzo", "poi", "dopo", "quindi", "infine", "in conclusione", "per concludere", "per esempio",
    "ad esempio", "in sintesi", "in generale", "pertanto", "di conseguenza", "al contrario",
};

// Portuguese
constexpr std::string_view kPtLineBreaks[] = {"nova linha", "próxima linha"};
constexpr std::string_view kPtParagraphs[] = {"novo parágrafo", "quebra de linha"};
constexpr std::string_view kPtBacktracks[] = {"na verdade", "quero dizer"};
constexpr SymbolName kPtSymbols[] = {
    {"travessão", "—"},
    {"meia-risca", "–"},
    {"reticências", "…"},
    {"cerquilha", "#"},
    {"jogo da velha", "#"},
    {"cardinal", "#"},
    {"arroba", "@"},
    {"e comercial", "&"},
    {"símbolo de porcentagem", "%"},
    {"til", "~"},
    {"sublinhado", "_"},
    {"barra", "/"},
    {"contrabarra", "\\"},
    {"marca registrada", "®"},
    {"direitos autorais", "©"},
    {"símbolo de grau", "°"},
};
constexpr std::string_view kPtTransitions[] = {
    "no entanto", "contudo", "todavia", "além disso", "ademais", "por outro lado", "primeiro",
    "em primeiro lugar", "segundo", "terceiro", "depois", "em seguida", "então", "finalmente", "por fim",
    "em conclusão", "para concluir", "por exemplo", "em resumo", "em geral", "portanto", "por conseguinte",
    "em contrapartida", "pelo contrário",
};

// Dutch
constexpr std::string_view kNlLineBreaks[] = {"nieuwe regel", "volgende regel"};
constexpr std::string_view kNlParagraphs[] = {"nieuwe alinea", "witregel"};
constexpr std::string_view kNlBacktracks[] = {"eigenlijk", "ik bedoel"};
constexpr SymbolName kNlSymbols[] = {
    {"kastlijntje", "—"},
    {"gedachtestreepje", "—"},
    {"liggend streepje", "–"},
    {"weglatingsteken", "…"},
    {"hekje", "#"},
    {"apenstaartje", "@"},
    {"ampersand", "&"},
    {"procentteken", "%"},
    {"tilde", "~"},
    {"liggend streepje onder", "_"},
    {"schuine streep", "/"},
    {"schuine streep achteruit", "\\"},
    {"merkteken", "™"},
    {"auteursrechtsymbool", "©"},
    {"gradenteken", "°"},
};
constexpr std::string_view kNlTransitions[] = {
    "echter", "daarnaast", "bovendien", "verder", "anderzijds", "ten eerste", "ten tweede", "ten derde",
    "vervolgens", "daarna", "dan", "ten slotte", "tot slot", "samenvattend", "bijvoorbeeld", "kortom",
    "over het geheel genomen", "daarom", "derhalve", "daardoor", "daarentegen", "integendeel",
};

constexpr SmartFormatLanguage kLanguages[] = {
    {"en",
     {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"},
     {"first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth"},
     kEnLineBreaks, kEnParagraphs, kEnBacktracks, kEnSymbols, kEnTransitions},
    {"de",
     {"eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun", "zehn"},
     {"erstens", "zweitens", "drittens", "viertens", "fünftens",
      "sechstens", "siebtens", "achtens", "neuntens", "zehntens"},
     kDeLineBreaks, kDeParagraphs, kDeBacktracks, kDeSymbols, kDeTransitions},
    {"fr",
     {"un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit", "neuf", "dix"},
     {"premièrement", "deuxièmement", "troisièmement", "quatrièmement", "cinquièmement",
      "sixièmement", "septièmement", "huitièmement", "neuvièmement", "dixièmement"},
     kFrLineBreaks, kFrParagraphs, kFrBacktracks, kFrSymbols, kFrTransitions},
    {"es",
     {"uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve", "diez"},
     {"primero", "segundo", "tercero", "cuarto", "quinto", "sexto", "séptimo", "octavo", "noveno", "décimo"},
     kEsLineBreaks, kEsParagraphs, kEsBacktracks, kEsSymbols, kEsTransitions},
    {"it",
     {"uno", "due", "tre", "quattro", "cinque", "sei", "sette", "otto", "nove", "dieci"},
     {"primo", "secondo", "terzo", "quarto", "quinto", "sesto", "settimo", "ottavo", "nono", "decimo"},
     kItLineBreaks, kItParagraphs, kItBacktracks, kItSymbols, kItTransitions},
    {"pt",
     {"um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito", "nove", "dez"},
     {"primeiro", "segundo", "terceiro", "quarto", "quinto", "sexto", "sétimo", "oitavo", "nono", "décimo"},
     kPtLineBreaks, kPtParagraphs, kPtBacktracks, kPtSymbols, kPtTransitions},
    {"nl",
     {"een", "twee", "drie", "vier", "vijf", "zes", "zeven", "acht", "negen", "tien"},
     {"ten eerste", "ten tweede", "ten derde", "ten vierde", "ten vijfde",
      "ten zesde", "ten zevende", "ten achtste", "ten negende", "ten tiende"},
     kNlLineBreaks, kNlParagraphs, kNlBacktracks, kNlSymbols, kNlTransitions},
};

// Nouns that announce an enumeration ("my goals: one ... two ..."), all
// languages together.
constexpr std::string_view kLeadNouns[] = {
    // English
    "agenda", "goals", "ideas", "items", "list", "options", "plan", "points", "priorities", "reasons", "steps",
    "tasks", "todo", "todos",
    // German
    "agenda", "aufgaben", "ideen", "liste", "optionen", "plan", "punkte", "prioritaten", "prioritäten", "schritte",
    "ziele",
    // French
    "etapes", "étapes", "idees", "idées", "liste", "objectifs", "options", "plan", "points", "priorites",
    "priorités", "raisons", "taches", "tâches",
    // Spanish
    "ideas", "lista", "objetivos", "opciones", "pasos", "plan", "prioridades", "puntos", "razones", "tareas",
    // Italian
    "idee", "lista", "obiettivi", "opzioni", "passaggi", "piano", "priorita", "priorità", "punti", "ragioni",
    // Portuguese
    "etapas", "ideias", "lista", "objetivos", "opcoes", "opções", "passos", "plano", "pontos", "prioridades",
    "razoes", "razões", "tarefas",
    // Dutch
    "agenda", "doelen", "ideeen", "ideeën", "lijst", "opties", "plan", "punten", "redenen", "stappen", "taken",
};

// A conjunction at the end of an item ("one and two") means the numbers are
// not markers.
constexpr std::string_view kVetoConjunctions[] = {"e",  "o",  "u",  "y",   "or",  "et",
                                                  "ou", "en", "of", "and", "und", "oder"};

template <class Range>
bool contains_word(const Range& words, std::string_view w) {
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// Longest first by bytes; equal lengths keep their order.
std::vector<std::string> longest_first(std::vector<std::string> items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return items;
}

std::string alternation(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '|';
    out += core::regex_escape(item);
  }
  return out;
}

// "(?i)\b(?:...)\b" over the items, longest first; absent for no items.
std::optional<core::Regex> word_alternation(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  return compile_text_rule(fmt::format("(?i)\\b(?:{})\\b", alternation(longest_first(items))));
}

template <class Range>
std::vector<std::string> lowered(const Range& items) {
  std::vector<std::string> out;
  for (std::string_view s : items) out.push_back(ct::to_lower_or_same(s));
  return out;
}

CompiledLanguageRules compile_language(const SmartFormatLanguage& lang) {
  CompiledLanguageRules r;
  r.code = std::string(lang.code);
  r.transitions = longest_first(lowered(lang.transitions));

  std::vector<std::string> names;
  for (const auto& s : lang.symbols) {
    names.emplace_back(s.name);
    r.symbols[ct::to_lower_or_same(s.name)] = std::string(s.symbol);
  }
  r.symbol_pattern = word_alternation(names);

  std::vector<std::string> tokens;
  for (int v = 1; v <= 10; ++v) tokens.push_back(std::to_string(v));
  for (auto w : lowered(lang.numbers)) tokens.push_back(std::move(w));
  for (auto w : lowered(lang.ordinals)) tokens.push_back(std::move(w));
  for (std::size_t i = 0; i < tokens.size(); ++i) r.numbers[tokens[i]] = static_cast<int>(i % 10) + 1;
  r.number_pattern = word_alternation(tokens);

  r.line_break_pattern = build_command_pattern(lang.line_breaks);
  r.paragraph_pattern = build_command_pattern(lang.paragraphs);

  std::vector<std::string> backtracks(lang.backtracks.begin(), lang.backtracks.end());
  if (!backtracks.empty()) {
    r.backtrack_pattern = compile_text_rule(fmt::format("(?i)\\b(\\p{{L}}+|\\d+)\\s+(?:{})\\s+(\\p{{L}}+|\\d+)\\b",
                                              alternation(longest_first(backtracks))));
  }
  return r;
}

bool intro_qualifies(std::string_view intro) {
  const char32_t last = last_char(intro);
  if (last == U'-' || last == U':' || last == U'\u2013' || last == U'\u2014') return true;
  const std::string lower = ct::to_lower_or_same(intro);
  for (auto w : alnum_words(last_chars(lower, 97)))
    if (contains_word(kLeadNouns, w)) return true;
  return false;
}

bool is_item_end_punct(char c) { return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?'; }

// The text between two markers without its trailing white space and
// punctuation, in any mix.
std::string_view strip_item_tail(std::string_view s, bool (*punct)(char)) {
  for (;;) {
    const auto trimmed = ct::trim_end(s);
    std::size_t n = trimmed.size();
    while (n > 0 && punct(trimmed[n - 1])) --n;
    if (n == s.size()) return s;
    s = trimmed.substr(0, n);
  }
}

bool vetoed(std::string_view text, const std::vector<NumberToken>& tokens, std::size_t first, std::size_t last) {
  for (std::size_t t = first; t < last; ++t) {
    const auto between = text.substr(tokens[t].end, tokens[t + 1].start - tokens[t].end);
    const auto words = alnum_words(strip_item_tail(between, &is_item_end_punct));
    if (words.empty()) continue;
    if (contains_word(kVetoConjunctions, ct::to_lower_or_same(words.back()))) return true;
  }
  return false;
}

bool is_list_item_trailer(char c) { return c == '!' || c == ',' || c == '.' || c == '?'; }

std::string_view item_text(std::string_view raw) {
  auto s = ct::trim(raw);
  std::size_t n = s.size();
  while (n > 0 && is_list_item_trailer(s[n - 1])) --n;
  return s.substr(0, n);
}

}  // namespace

std::optional<std::string_view> smart_format_language_code(std::string_view code) {
  const auto cut = code.find_first_of("_-");
  const auto head = code.substr(0, cut);
  if (head.size() != 2) return std::nullopt;
  for (const auto& lang : kLanguages)
    if (core::text::ascii_iequals(head, lang.code)) return lang.code;
  return std::nullopt;
}

const SmartFormatLanguage* smart_format_language_for_code(std::string_view code) {
  const auto c = smart_format_language_code(code);
  if (!c) return nullptr;
  for (const auto& lang : kLanguages)
    if (lang.code == *c) return &lang;
  return nullptr;
}

const std::map<std::string, CompiledLanguageRules, std::less<>>& smart_format_language_tables() {
  static const auto tables = [] {
    std::map<std::string, CompiledLanguageRules, std::less<>> out;
    for (std::string_view code : {"en", "de", "fr", "es", "it", "pt", "nl"})
      out.emplace(std::string(code), compile_language(*smart_format_language_for_code(code)));
    return out;
  }();
  return tables;
}

const CompiledLanguageRules* smart_format_rules_for_code(std::string_view code) {
  const auto c = smart_format_language_code(code);
  if (!c) return nullptr;
  const auto& tables = smart_format_language_tables();
  const auto it = tables.find(*c);
  return it == tables.end() ? nullptr : &it->second;
}

std::optional<core::Regex> build_command_pattern(std::span<const std::string_view> phrases) {
  if (phrases.empty()) return std::nullopt;
  const std::vector<std::string> in_order(phrases.begin(), phrases.end());
  return compile_text_rule(fmt::format("(?i)\\s*\\b(?:{})\\b[.,]?\\s*", alternation(in_order)));
}

DigitRules universal_digit_rules() {
  static const core::Regex pattern =
      compile_fixed_rule("(?i)\\b(?:10|1|2|3|4|5|6|7|8|9)\\b", "universal digit regex");
  NumberMap numbers;
  for (int v = 1; v <= 10; ++v) numbers[std::to_string(v)] = v;
  return DigitRules{pattern, std::move(numbers)};
}

std::optional<NumberToken> next_number_token(std::string_view text, const core::Regex& number_pattern,
                                             const NumberMap& numbers, std::size_t from) {
  while (from <= text.size()) {
    auto m = number_pattern.find(text, from);
    if (!m || !*m) return std::nullopt;
    const auto span = (*m)->whole();
    const auto it = numbers.find(ct::to_lower_or_same(text.substr(span.start, span.end - span.start)));
    if (it != numbers.end()) return NumberToken{span.start, span.end, it->second};
    if (span.end == span.start) {
      if (span.end >= text.size()) return std::nullopt;
      std::size_t next = span.end;
      ct::next_char(text, next);
      from = next;
    } else {
      from = span.end;
    }
  }
  return std::nullopt;
}

std::string format_numbered_lists(std::string_view text, const core::Regex& number_pattern,
                                  const NumberMap& numbers) {
  std::vector<NumberToken> tokens;
  for (std::size_t from = 0;;) {
    const auto t = next_number_token(text, number_pattern, numbers, from);
    if (!t) break;
    tokens.push_back(*t);
    if (t->end <= from) break;  // an empty match cannot advance
    from = t->end;
  }
  if (tokens.empty()) return std::string(text);

  std::string out;
  std::size_t pos = 0;
  std::size_t k = 0;
  const std::size_t n = tokens.size();
  while (k < n) {
    std::size_t first = k;
    while (first < n && !(tokens[first].start >= pos && tokens[first].value == 1)) ++first;
    if (first >= n) break;
    std::size_t last = first;
    while (last + 1 < n && tokens[last + 1].value == tokens[last].value + 1) ++last;
    if (last == first) {
      k = first + 1;
      continue;
    }
    k = last + 1;
    const auto intro = ct::trim_end(text.substr(pos, tokens[first].start - pos));
    if (intro.empty() || !intro_qualifies(intro) || vetoed(text, tokens, first, last)) continue;

    std::size_t item_end = text.find_first_of("\n!.?", tokens[last].end);
    if (item_end == std::string_view::npos) item_end = text.size();
    out += intro;
    out += '\n';
    for (std::size_t t = first; t <= last; ++t) {
      const std::size_t end = t < last ? tokens[t + 1].start : item_end;
      if (t > first) out += '\n';
      out += fmt::format("{}. {}", tokens[t].value, item_text(text.substr(tokens[t].end, end - tokens[t].end)));
    }
    pos = item_end;
    if (pos < text.size() && text[pos] != '\n') ++pos;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace quelby::text
