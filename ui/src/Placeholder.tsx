// Stands in for a screen that a later update builds.
export default function Placeholder({ title, text }: { title: string; text: string }) {
  return (
    <section className="placeholder">
      <h2 className="placeholder-title">{title}</h2>
      <p className="placeholder-text">{text}</p>
    </section>
  );
}
