#!/usr/bin/env python3
"""Cold start to the login view on screen: qelto_tools against coldstart_bare, a bare WebKitGTK
window of the same 800 x 600 size. Called by run.sh, which builds the programs.

Three programs are timed, in turn within each round, after one warm-up run of each:

  app     qelto_tools, to its login view (".login-card") painted;
  static  coldstart_bare showing a static page of the same size: the login card as plain markup,
          the application's first style sheet, padded to the byte size of the files the
          application's login view loads (index.html and what it names: the entry script, its
          style sheet, the icon; the chunks of the other views are loaded only when visited);
  page    coldstart_bare showing the application's own built page, from disk (the same files;
          it renders the same login view): what the shell alone costs.

Each run is timed from just before the process is started until the preloaded probe
(ready_probe.c) reports that the page's load event has fired, ".login-card" is in the document
and two more animation frames have been drawn; the probe then ends the process. All runs share
one X display (a private Xvfb unless DISPLAY is set).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

STATIC_PAGE = """<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>coldstart static page</title>
    <link rel="stylesheet" href="/{css}">
  </head>
  <body>
    <div id="app">
      <div class="login-page" style="min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f0f2f5">
        <div class="el-card is-never-shadow login-card" style="width:450px;padding:20px;border-radius:8px;box-shadow:0 2px 12px rgba(0,0,0,.1);box-sizing:border-box">
          <div class="el-card__header"><div style="text-align:center;font-size:24px;font-weight:bold;margin-bottom:20px">登录</div></div>
          <div class="el-card__body">
            <form class="el-form el-form--default el-form--label-right">
              <div class="el-form-item is-required asterisk-left" style="margin-bottom:25px"><label class="el-form-item__label" style="width:80px">用户名</label>
                <div class="el-form-item__content"><div class="el-input"><div class="el-input__wrapper"><input class="el-input__inner" type="text" placeholder="请输入用户名"></div></div></div></div>
              <div class="el-form-item is-required asterisk-left" style="margin-bottom:25px"><label class="el-form-item__label" style="width:80px">密码</label>
                <div class="el-form-item__content"><div class="el-input"><div class="el-input__wrapper"><input class="el-input__inner" type="password" placeholder="请输入密码"></div></div></div></div>
              <div class="el-form-item asterisk-left"><div class="el-form-item__content" style="margin-left:80px">
                <button type="button" class="el-button el-button--primary" style="width:100%"><span>登录</span></button></div></div>
            </form>
          </div>
        </div>
      </div>
    </div>
    <!--PADDING-->
  </body>
</html>
"""


def start_display(children):
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    for n in range(150 + os.getpid() % 100, 500, 7):
        if Path(f"/tmp/.X11-unix/X{n}").exists() or Path(f"/tmp/.X{n}-lock").exists():
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(xvfb)
        for _ in range(50):
            if Path(f"/tmp/.X11-unix/X{n}").exists():
                return f":{n}"
            if xvfb.poll() is not None:
                break
            time.sleep(0.1)
    sys.exit("coldstart: no X display (set DISPLAY or install xvfb)")


def first_paint_files(dist):
    """index.html and the files of DIST that it names (src=, href=, and the entry script that
    its loader imports once the pre-rendered view is on screen)."""
    index = dist / "index.html"
    text = index.read_text(encoding="utf-8")
    named = re.findall(r"""(?:src|href)="/([^"]+)"|import\('/([^']+)'\)""", text)
    named = [a or b for a, b in named]
    return [index] + [dist / n for n in dict.fromkeys(named) if (dist / n).is_file()]


def make_static_page(dist, out):
    files = first_paint_files(dist)
    total = sum(f.stat().st_size for f in files)
    css = next(f for f in files if f.suffix == ".css")
    shutil.copy(css, out / css.name)
    page = STATIC_PAGE.format(css=css.name)
    pad = total - css.stat().st_size - len(page.replace("<!--PADDING-->", "<!---->").encode())
    page = page.replace("<!--PADDING-->", "<!--" + "x" * max(pad, 0) + "-->")
    (out / "index.html").write_text(page, encoding="utf-8")
    return total, sum(f.stat().st_size for f in out.iterdir())


def run_once(cmd, env, timeout):
    env = dict(env)
    env["COLDSTART_T0_NS"] = str(time.monotonic_ns())
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        sys.exit(f"coldstart: {cmd[0]} did not report within {timeout} s\n{err[-2000:]}")
    found = re.search(r"^coldstart_ready_ns (\d+)$", out, re.M)
    if not found:
        sys.exit(f"coldstart: {cmd[0]} ended ({proc.returncode}) without the ready line\n{err[-2000:]}")
    return int(found.group(1)) / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--dist", required=True, help="the built page (the build tree's ui/dist)")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--timeout", type=float, default=120)
    args = ap.parse_args()

    children = []
    work = Path(tempfile.mkdtemp(prefix="qelto-coldstart."))
    try:
        display = start_display(children)
        (work / "config").mkdir(mode=0o700)
        (work / "static").mkdir()
        app_bytes, static_bytes = make_static_page(Path(args.dist), work / "static")
        # No settings file of the person running this is read; only the probe is added.
        env = {k: v for k, v in os.environ.items() if not k.startswith("QELTO_TOOLS_")}
        env.update(DISPLAY=display, XDG_CONFIG_HOME=str(work / "config"),
                   LD_PRELOAD=str(Path(args.probe).resolve()), COLDSTART_SELECTOR=".login-card")
        programs = {
            "app": [args.app],
            "static": [args.bare, str(work / "static")],
            "page": [args.bare, args.dist],
        }
        times = {name: [] for name in programs}
        for name, cmd in programs.items():  # warm-up: page cache, font cache, shader cache
            run_once(cmd, env, args.timeout)
        names = list(programs)
        for i in range(args.runs):
            order = names[i % len(names):] + names[:i % len(names)]
            for name in order:
                times[name].append(run_once(programs[name], env, args.timeout))
                time.sleep(0.3)  # let the ended run's helper processes go
            print(f"round {i + 1}/{args.runs}: " +
                  ", ".join(f"{n} {times[n][-1]:.0f} ms" for n in names), flush=True)

        print(f"\npage bytes loaded: application {app_bytes}, static page {static_bytes}")
        print(f"{'program':<8} {'median':>8} {'mean':>8} {'min':>8} {'max':>8} {'stdev':>8}   (ms, {args.runs} runs)")
        for name in names:
            t = times[name]
            print(f"{name:<8} {statistics.median(t):8.1f} {statistics.mean(t):8.1f} {min(t):8.1f} "
                  f"{max(t):8.1f} {statistics.stdev(t):8.1f}")
        app = statistics.median(times["app"])
        for base in ("static", "page"):
            print(f"ratio app / {base} (medians): {app / statistics.median(times[base]):.3f}")
    finally:
        for c in children:
            c.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
