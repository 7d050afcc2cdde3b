"""The fishing glossary: the hotwords WhisperX is told to expect (the same
text as the application's own constant), and the other spellings that mean
exactly one of them (full-width Latin, half-width katakana, hiragana), with
the pass that writes the glossary's own spelling without any AI."""

from __future__ import annotations

import re
import unicodedata

from .srt import Cue
from .text import KATAKANA_LETTERS, is_hiragana, katakana_to_hiragana

# The words WhisperX is told to expect, exactly as the application passes them
# (85 words; ピクピクトゥィッチ and K-TEN appear twice on purpose). A test
# compares this text with the application's own constant.
HOTWORDS = (
    "シーバス スズキ ランカー フッコ セイゴ 戻りスズキ イナッコ ハク コノシロ カタクチイワシ "
    "エイ ヒラメ マゴチ ウェーディング キャスティング トゥィッチ ピクピクトゥィッチ "
    "ジャーキング リトリーブ ドリフト ランディング フッキング バラす ブレイク ストラクチャー "
    "ヨレ 干潟 河口 湾奥 サーフ 明暗 時合 朝マヅメ 夕マヅメ 満潮 干潮 大潮 中潮 小潮 潮位 "
    "潮目 バチ バチ抜け ベイト ベイトパターン マイクロベイト ミノー バイブレーション "
    "シンキングペンシル ローリングベイト K-TEN Tuned K-TEN ダイワ シマノ BlueBlue COREMAN "
    "ima DUO ZENAQ Jackson Megabass Maria APIA 房総半島 富津岬 富津新港 辰巳運河 西湘 内房 "
    "若洲海浜公園 城ヶ島 洲崎灯台 三戸浜 剣崎 館山湾 お台場 利根川 小貝川 涸沼 涸沼川 "
    "湾奥エリア Brenvik ブレンヴィク ピクピクトゥィッチ"
)


def glossary_terms() -> list[str]:
    """The hotwords once each, in their first order."""
    return list(dict.fromkeys(HOTWORDS.split(" ")))


_PARTICLES = set("がをにはのでともへやかよねな")


def _halfwidth_map() -> dict[str, str]:
    """Full-width katakana (and the long-vowel mark) to half-width forms."""
    m: dict[str, str] = {}
    for cp in range(0xFF61, 0xFFA0):
        half = chr(cp)
        full = unicodedata.normalize("NFKC", half)
        if len(full) == 1 and full not in m:
            m[full] = half
    for cp in range(ord(KATAKANA_LETTERS[0]), ord(KATAKANA_LETTERS[1]) + 1):
        full = chr(cp)
        decomposed = unicodedata.normalize("NFD", full)
        base, marks = decomposed[0], decomposed[1:]
        if marks and base in m and full not in m:
            m[full] = m[base] + {"\u3099": "\uff9e", "\u309a": "\uff9f"}.get(marks[0], "")
    return m


_HALF = _halfwidth_map()


def _variants(term: str) -> list[tuple[str, bool]]:
    """Other spellings of a glossary term that mean exactly that term:
    full-width Latin, half-width katakana, hiragana. The flag marks the
    hiragana form, which only counts as the term on its own (see below)."""
    forms = []
    wide = "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in term)
    half = "".join(_HALF.get(c, c) for c in term)
    hira = katakana_to_hiragana(term)
    for form, is_hira in ((wide, False), (half, False), (hira, True)):
        if form != term and (form, is_hira) not in forms:
            forms.append((form, is_hira))
    return forms


def _build_glossary_matcher() -> tuple[re.Pattern[str], dict[str, tuple[str, bool]]]:
    table: dict[str, tuple[str, bool]] = {}
    for term in glossary_terms():
        for form, is_hira in _variants(term):
            # Short hiragana forms (はく, えい, ばち) are everyday words.
            if is_hira and len(form) < 3:
                continue
            table.setdefault(form, (term, is_hira))
    pattern = re.compile("|".join(re.escape(f) for f in sorted(table, key=len, reverse=True)))
    return pattern, table


_GLOSSARY_RE, _GLOSSARY = _build_glossary_matcher()


def glossary_fix(text: str) -> tuple[str, list[tuple[str, str]]]:
    """Writes the glossary's terms in their own width and kana form. A
    hiragana form counts only where it stands alone: not inside a longer
    hiragana word (ひらめき stays), but a particle may follow (ひらめが)."""
    changes = []

    def replace(m: re.Match) -> str:
        term, is_hira = _GLOSSARY[m.group(0)]
        if is_hira:
            before = text[m.start() - 1] if m.start() > 0 else ""
            after = text[m.end()] if m.end() < len(text) else ""
            if (is_hiragana(before) and before not in _PARTICLES) or (
                is_hiragana(after) and after not in _PARTICLES
            ):
                return m.group(0)
        changes.append((m.group(0), term))
        return term

    return _GLOSSARY_RE.sub(replace, text), changes


def glossary_pass(cues: list[Cue]) -> tuple[list[Cue], list[str]]:
    """The cues with glossary fixes and one line per change made."""
    out: list[Cue] = []
    report: list[str] = []
    for n, cue in enumerate(cues, 1):
        fixed, changes = glossary_fix(cue.text)
        report.extend(f"  字幕 {n}: {a} → {b}" for a, b in changes)
        out.append(Cue(cue.start_ms, cue.end_ms, fixed))
    return out, report
