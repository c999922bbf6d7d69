"use strict";
// Reads the meter list, then each meter's levels, once a second.
const box = typeof document !== "undefined" ? document.getElementById("meters") : null;

function text(node, name) {
  const element = node.getElementsByTagName(name)[0];
  return element ? element.textContent : "";
}

// A level with its unit, or "--.-" where the document has no number for it.
function levelText(node, name) {
  const element = node.getElementsByTagName(name)[0];
  const value = element ? element.textContent.trim() : "";
  if (value === "") return "--.-";
  return value + " " + (element.getAttribute("unit") || "");
}

// The current level as words where it is not a number to show: the outage, or a level below
// the meter's range (digital silence), whose value is only the floor.
function currentReading(element) {
  const state = element ? element.getAttribute("state") : null;
  if (state === "inputAway") return { text: "Input device away", word: true };
  if (state === "belowRange") return { text: "Below range", word: true };
  const value = element ? element.textContent.trim() : "";
  if (value === "") return { text: "--.-", word: false };
  return { text: value + " " + (element.getAttribute("unit") || ""), word: false };
}

async function fetchXml(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) return null;
  return new DOMParser().parseFromString(await response.text(), "application/xml");
}

async function refresh() {
  const list = await fetchXml("/splinstruments").catch(() => null);
  if (!list) { box.textContent = "KORU does not answer."; return; }
  const names = Array.from(list.getElementsByTagName("instrument")).map(n => n.textContent);
  if (names.length === 0) { box.textContent = "No SPL meter is open in KORU."; return; }
  const cards = [];
  for (const name of names) {
    const doc = await fetchXml("/spl/" + encodeURIComponent(name)).catch(() => null);
    const card = document.createElement("div");
    card.className = "meter";
    const title = document.createElement("div");
    title.className = "name";
    title.textContent = name;
    const spl = document.createElement("div");
    spl.className = "spl";
    const detail = document.createElement("div");
    detail.className = "detail";
    if (doc) {
      const reading = currentReading(doc.getElementsByTagName("spl")[0]);
      spl.textContent = reading.text;
      spl.classList.toggle("word", reading.word);
      detail.textContent = "AVG " + levelText(doc, "avg") + "  LEQ " + levelText(doc, "leq") +
        "  " + text(doc, "speed");
    } else {
      spl.textContent = "--.-";
    }
    card.append(title, spl, detail);
    cards.push(card);
  }
  box.replaceChildren(...cards);
}

if (typeof module !== "undefined") {
  module.exports = { currentReading, levelText };
} else {
  refresh();
  setInterval(refresh, 1000);
}
