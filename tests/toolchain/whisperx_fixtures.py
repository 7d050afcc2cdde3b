"""WhisperX results in the shape WhisperX writes for Japanese: per-character
`words` stripped of blanks, each with a `score`; digits, Latin letters and
punctuation often without times (the aligner's alphabet has no such
characters), now and then a whole run without times or a NaN; and
`word_segments` beside the segments.

`segment()` builds one segment from a text and its speech times;
`commentary(seed)` builds about a minute of casual fishing commentary (lure
names, sizes, fillers and one long run-on sentence without punctuation),
the same for the same seed."""

import math
import random

LURES = [
    "DUOのRealis Jerkbait 120SP", "K-TEN Tuned K-TEN", "BlueBlueのスネコン130S", "ima sasuke 120 裂波",
    "Megabass X-80", "Jacksonのアスリート12SS", "ローリングベイト77", "ZENAQのロッド", "COREMANのVJ-16",
    "APIAのドッグX", "シマノのサイレントアサシン", "ダイワのモアザン", "ピクピクトゥィッチ", "バイブレーション",
]
SIZES = ["35センチ", "60cm", "14g", "80センチ", "2.5号", "120mm", "28g", "三十センチ", "14 g", "1.5号", "90アップ"]
FILLERS = ["えーっと", "いやー", "あのー", "まあ", "うーん", "なんか", "ちょっと", "おっ", "よし"]
PLACES = ["富津岬", "若洲海浜公園", "城ヶ島", "辰巳運河", "利根川", "館山湾", "お台場", "湾奥エリア"]
BAITS = ["イナッコ", "カタクチイワシ", "コノシロ", "バチ", "マイクロベイト", "ハク"]
SENTENCES = [
    "{f}今日は{p}に来てます",
    "{l}で投げていきます",
    "{f}{s}くらいのシーバスですね",
    "ここで{l}に替えてみます",
    "おっ来た来た来た",
    "{f}ちょっと風が強くなってきましたね",
    "いやーでかいですねこれ{s}はありますよ",
    "さっきの{l}でもう一回いってみましょう",
    "ベイトは{b}ですね結構入ってます",
    "{f}潮目がちょっと近づいてきたんで{l}を通してみます",
    "バレたー",
    "{s}のシンペンをドリフトで流していきます",
    "ラインは{s}でリーダーは{s}です",
    "{f}ここはブレイクの手前ですね",
    "はい{s}のフッコでした",
    "今のはショートバイトですね",
    "{l}、{s}、これ最近めっちゃ釣れるんですよ",
    "（笑）いやーやっちゃいました",
    "「{l}」って名前なんですけどね",
]
RUN_ON = (
    "今日は朝マヅメから{p}でウェーディングしながら{l}を投げてたんですけど潮が止まっちゃってなかなか反応がなくて"
    "それでも粘ってたら{s}くらいのがドンって食ってきてえーっとそこからエラ洗いされてバレそうになったんですけど"
    "なんとか獲れましたいやー嬉しいですね"
)
PUNCT = "、。！？"


def _untimed_kind(c: str) -> bool:
    return c.isascii() or c in PUNCT or c in "０１２３４５６７８９「」（）"


def segment(start: float, text: str, rng: random.Random | None = None, *, rate: float = 0.12,
            untimed: str = "latin", nan: bool = False, pauses: dict | None = None) -> dict:
    """One segment: the speech of `text` from `start`, one character every
    `rate` seconds (a blank takes a short breath; `pauses` maps a character
    index to extra silence before it). `untimed`: "latin" leaves digits,
    Latin letters and punctuation without times, "all" every word, "none"
    none. With `rng`, some more words lose their times; with `nan`, the
    first untimed word has NaN times instead of none."""
    words, t, first_speech = [], start, None
    pauses = pauses or {}
    for i, c in enumerate(text):
        t += pauses.get(i, 0.0)
        if c.isspace():
            t += 0.05
            continue
        length = 0.0 if c in PUNCT else rate
        if first_speech is None:
            first_speech = t
        word = {"word": c, "start": round(t, 3), "end": round(t + length * 0.9, 3), "score": 0.8}
        t += length
        drop = untimed == "all" or (untimed == "latin" and _untimed_kind(c))
        if rng is not None and not drop and rng.random() < 0.03:
            drop = True
        if drop:
            word = {"word": c}
            if nan:
                word.update(start=math.nan, end=math.nan, score=math.nan)
                nan = False
        words.append(word)
    end = round(t, 3)
    return {"start": round(start, 3), "end": end, "text": text, "words": words}


def result(segments: list[dict]) -> dict:
    return {
        "segments": segments,
        "word_segments": [w for s in segments for w in s["words"]],
        "language": "ja",
    }


def _sentence(rng: random.Random, template: str) -> str:
    return template.format(
        f=rng.choice(FILLERS + [""] * 3), l=rng.choice(LURES), s=rng.choice(SIZES),
        p=rng.choice(PLACES), b=rng.choice(BAITS),
    )


def commentary(seed: int, seconds: float = 60.0) -> dict:
    """About `seconds` of commentary as WhisperX writes it."""
    rng = random.Random(seed)
    segments: list[dict] = []
    t = rng.uniform(0.0, 2.0)
    run_on_at = rng.randrange(3, 8)
    while t < seconds:
        if len(segments) == run_on_at:
            text = _sentence(rng, RUN_ON)  # one breath, no punctuation
        else:
            parts = []
            for _ in range(rng.choice((1, 1, 2, 3))):
                parts.append(_sentence(rng, rng.choice(SENTENCES)) + rng.choice(["。", "。", "！", "、", "", ""]))
            text = "".join(parts)
            if rng.random() < 0.3:
                text = text.rstrip(PUNCT)  # WhisperX often writes none at all
        text = text.strip() or "よし"
        pauses = {k: rng.uniform(0.5, 1.2) for k in range(1, len(text)) if rng.random() < 0.02}
        untimed = rng.choices(["latin", "none", "all"], weights=(8, 1, 1))[0]
        seg = segment(t, text, rng, rate=rng.uniform(0.08, 0.16), untimed=untimed,
                      nan=rng.random() < 0.2, pauses=pauses)
        if rng.random() < 0.3:
            # The segment's start from voice detection, a little before the speech.
            earliest = segments[-1]["end"] if segments else 0.0
            seg["start"] = round(max(earliest, seg["start"] - rng.uniform(0.05, 0.6)), 3)
        segments.append(seg)
        t = seg["end"] + rng.choice((0.0, 0.1, 0.3, 0.8, 1.5, 3.0))
    return result(segments)


def handmade() -> dict:
    """A minute of commentary written out by hand: lure names with blanks,
    sizes, fillers, a NaN, a segment without any times, a segment that
    starts with untimed Latin, and one long run-on sentence."""
    return result([
        segment(0.4, "えーっと、今日は富津岬に来てます。"),
        segment(3.2, "風がちょっと強いんですけど、DUOのRealis Jerkbait 120SPで投げていきます。"),
        segment(10.5, "いやー、来ないですね", pauses={4: 0.8}),
        segment(13.6, "K-TEN Tuned K-TENに替えてみます", nan=True),
        segment(17.9, "おっ来た来た来た！"),
        segment(20.1, "いやーでかいですね、これ35センチはありますよ。"),
        segment(24.6, "14gのシンペンをドリフトさせてたら食ってきました"),
        segment(30.0, "今日は朝マヅメから干潟でウェーディングしながらima sasuke 120 裂波を投げてたんですけど"
                      "潮が止まっちゃってなかなか反応がなくてそれでも粘ってたら80センチくらいのがドンって食ってきて"
                      "えーっとそこからエラ洗いされてバレそうになったんですけどなんとか獲れました", rate=0.1),
        segment(48.2, "「ピクピクトゥィッチ」で釣れたのは初めてですね。"),
        segment(52.0, "ラインはPE1.5号でリーダーは30lbです", untimed="all"),
        segment(55.5, "うーん、ちょっと休憩します"),
        segment(58.6, "よし"),
    ])
